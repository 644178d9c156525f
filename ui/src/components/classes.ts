// Class-name helpers shared by the building blocks.

/** The card look (rounded, bordered, shadowed) as a class name, for containers of any kind. */
export const cardClass = "card";

/** The given class names that are set, separated by spaces. */
export function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}
