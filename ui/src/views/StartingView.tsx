/** What the page shows until the start-up gate has seen the hub server's port. */
export function StartingView() {
  return <main className="starting-view">Iniciando Velmo Hub…</main>;
}
