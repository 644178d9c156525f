// The native pickers the backups panel opens, with their titles and filters.

import { pickFile, pickFolder } from "./native";

/** The backups panel's folder picker. */
export const pickBackupFolder = () => pickFolder("Elige la carpeta de respaldo");

/** The backups panel's file picker: backup archives only. */
export const pickBackupFile = () =>
  pickFile("Elige el archivo de respaldo", [{ name: "Respaldo de Velmo", extensions: ["zip"] }]);
