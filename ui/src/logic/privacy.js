// The page's privacy texts. The desktop window sends nothing anywhere and says so; a browser
// preview built with usage reporting says that it reports, in place of those claims.

export const USAGE_DISCLOSURE = 'This preview reports anonymous usage. The desktop app sends nothing.';
export const SIDEBAR_CLAIM = 'No accounts, no telemetry.';
export const HELP_CLAIM = 'No accounts, analytics, or remote backend. Your workspace stays yours.';
export const SETTINGS_CLAIM = 'No analytics. No telemetry. No cloud.';
export const SETTINGS_STORAGE_NOTE = 'Your settings are saved automatically on this device.';

/** `reportsUsage`: this page was built to report usage and runs where that applies. */
export const privacyText = (claim, reportsUsage) => (reportsUsage ? USAGE_DISCLOSURE : claim);
