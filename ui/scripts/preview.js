// make preview: builds the browser preview into ui/dist-preview and serves it on 127.0.0.1
// (PREVIEW_PORT, default 4173) until interrupted. It reports usage only when built with
// KELVANE_REPORTING_ENDPOINT and KELVANE_REPORTING_KEY; ui/dist, the embedded page, is left alone.
import { PREVIEW_DIST, buildPage, reportingFromEnvironment } from './build.js';
import { startStaticServer } from '../e2e/support/static-server.js';

const port = Number(process.env.PREVIEW_PORT ?? 4173);
try {
  const reporting = reportingFromEnvironment();
  await buildPage({ outDir: PREVIEW_DIST, reporting });
  const server = await startStaticServer({ dist: PREVIEW_DIST, port });
  const reports = reporting.endpoint && reporting.key ? `reports anonymous usage to ${reporting.endpoint}` : 'reports nothing';
  console.log(`Kelvane preview on ${server.url} (sample data; ${reports}). Ctrl C stops it.`);
  const stop = () => server.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
} catch (error) {
  console.error(`preview: ${error.message}`);
  process.exit(1);
}
