// The application's version as the sidebar shows it. The version is kept in ui/package.json, from
// which the native build takes it too; a page test holds this constant to it.
export const APP_VERSION = '0.1.1';
