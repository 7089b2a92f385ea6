// Starts the real service on loopback beside the GitLab and gateway doubles
// from a build directory, for browser tests against the whole stack.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { corpusDir, repoRoot } from './fixture.mjs';

const BINS = ['tolvane', 'gitlab_double', 'chat_double'];

// The build directory: TOLVANE_BUILD_DIR, else the usual ones beside the sources.
export function buildDir() {
  const tries = [process.env.TOLVANE_BUILD_DIR, path.join(repoRoot, 'build'), path.join(repoRoot, 'build-web')].filter(Boolean);
  return tries.find((d) => BINS.every((b) => fs.existsSync(path.join(d, b)))) || null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first stdout line matching re, or fails when the process
// ends first.
function firstLine(child, re) {
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = re.exec(buf);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnargs[0]} ended with ${code}`)));
  });
}

async function waitStatus(base, want, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    let st = null;
    try {
      st = await (await fetch(base + '/api/status')).json();
    } catch {
      // not listening yet
    }
    if (st && want(st)) return st;
    // A first sync that failed stays failed until the next one, minutes away.
    if (st && st.phase === 'error') throw new Error('service reports an error: ' + (st.detail || st.message));
    if (Date.now() > end) throw new Error('service did not reach the expected status');
    await new Promise((r) => setTimeout(r, 200));
  }
}

// opts.gitlab false points the service at a closed port (the error phase);
// opts.repo serves another skills directory than the sample catalog, and
// opts.readyMs allows a large one longer to be mirrored.
export async function startStack(opts = {}) {
  const dir = buildDir();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-web-'));
  const kids = [];
  const run = (bin, args, env) => {
    const c = spawn(path.join(dir, bin), args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    c.stderr.on('data', () => {});
    kids.push(c);
    return c;
  };
  // A child ended by a signal keeps a null exit code; its signal code says it is gone.
  const running = (c) => c.exitCode === null && c.signalCode === null;
  const stop = async () => {
    const live = kids.filter(running);
    const gone = live.map((c) => new Promise((r) => c.on('exit', r)));
    for (const c of live) c.kill('SIGTERM');
    await Promise.all(gone);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  try {
    const env = { TOLVANE_DB: path.join(tmp, 't.db'), TOLVANE_GITLAB_TOKEN: 'T', TOLVANE_GITLAB_PROJECT: 'RDQ-Demo/skills', TOLVANE_ADMIN_KEY: 'k1', TOLVANE_TRUST_PROXY: '0' };
    if (opts.gitlab === false) {
      env.TOLVANE_GITLAB_BASE = 'http://127.0.0.1:' + (await freePort());
    } else {
      const gl = run('gitlab_double', ['--repo', opts.repo || corpusDir, '--project', 'RDQ-Demo/skills', '--token', 'T', '--addr', '127.0.0.1:0']);
      env.TOLVANE_GITLAB_BASE = await firstLine(gl, /^(http:\/\/127\.0\.0\.1:\d+)\s*$/m);
      const chat = run('chat_double', ['--port', '0']);
      env.TOLVANE_AI_BASE = await firstLine(chat, /(http:\/\/127\.0\.0\.1:\d+\/v1)/);
      env.TOLVANE_AI_MODELS = 'm1,m2';
    }
    const phase = opts.gitlab === false ? 'error' : 'ready';
    const serve = async () => {
      const port = await freePort();
      const child = run('tolvane', ['serve', '--addr', '127.0.0.1:' + port], env);
      const base = 'http://127.0.0.1:' + port;
      await waitStatus(base, (st) => st.phase === phase && (phase === 'error' || st.hasHistory), opts.readyMs);
      return { base, child };
    };
    let svc = await serve();
    const stack = { base: svc.base, dataDir: tmp, stop };
    // Ends the service and starts it again on the same database and cache,
    // as after a redeploy; the address changes.
    stack.restart = async (before) => {
      const old = svc.child;
      if (running(old)) {
        const gone = new Promise((r) => old.on('exit', r));
        old.kill('SIGTERM');
        await gone;
      }
      if (before) before();
      svc = await serve();
      stack.base = svc.base;
      return stack.base;
    };
    return stack;
  } catch (e) {
    await stop();
    throw e;
  }
}
