// The application's version as the sidebar shows it.
export const APP_VERSION = '0.1.1';
