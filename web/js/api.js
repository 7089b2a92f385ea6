// Every request the page makes to the service, in one place: what the back
// end offers and what each call takes and returns can be read here.

const enc = encodeURIComponent;

async function failOf(r) {
  const text = (await r.text().catch(() => '')).trim();
  return new Error(text || 'HTTP ' + r.status);
}

async function getJSON(url) {
  const r = await fetch(url, { credentials: 'same-origin' });
  if (!r.ok) throw await failOf(r);
  return r.json();
}

// POST answers are read as JSON whatever the status: refusals come as
// {"ok": false, "error": ...}.
async function postForm(url, fields) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) {
    if (v !== undefined && v !== null) body.append(k, String(v));
  }
  const r = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body,
  });
  return r.json();
}

export const status = () => getJSON('/api/status');
export const index = () => getJSON('/api/index');
// The first screen of the list under the whole catalog's tree and totals;
// its "partial" says how long the whole list is.
export const indexFirst = () => getJSON('/api/index?part=first');
// The whole index, asked for now and read when the caller chooses: until
// then its body waits in the browser's network layer, and reading and
// parsing it (megabytes at thousands of skills) keep off the page's thread.
export function indexLater() {
  const answer = fetch('/api/index', { credentials: 'same-origin' });
  answer.catch(() => {});
  return async () => {
    const r = await answer;
    if (!r.ok) throw await failOf(r);
    return r.json();
  };
}
export const env = () => getJSON('/api/env');
export const aiStatus = () => getJSON('/api/aistatus').catch(() => ({ enabled: false }));
export const search = (q) => getJSON('/api/search?q=' + enc(q));
export const ask = (q) => getJSON('/api/ask?q=' + enc(q));
export const star = (rel) => postForm('/api/star', { rel });
export const me = () => getJSON('/api/me');

// The sheet names its skill by path as well: a name may be shared by a team's
// skill and its .agents copy, or by skills of two teams.
const at = (rel) => (rel ? '&rel=' + enc(rel) : '');
export const skill = (name, rel) => getJSON('/api/skill?name=' + enc(name) + at(rel));
export const explain = (name, again, rel) =>
  getJSON('/api/explain?name=' + enc(name) + at(rel) + (again ? '&again=1' : ''));
export const install = (name, rel) => getJSON('/api/install?name=' + enc(name) + at(rel));
export async function download(name, rel) {
  const r = await fetch('/api/download?name=' + enc(name) + at(rel), { credentials: 'same-origin' });
  if (!r.ok) throw await failOf(r);
  return r.blob();
}

export const wishes = (force) => getJSON('/api/wishes' + (force ? '?refresh=1' : ''));
export const newWish = (f, force) =>
  postForm('/api/wish/new', { title: f.title, want: f.want, why: f.why, who: f.who, force: force ? '1' : undefined });
export const voteWish = (iid, who) => postForm('/api/wish/vote', { iid: String(iid), who });
export const advise = (flow) => postForm('/api/advise', { flow });

// The admin page; its key travels in the cookie the page was opened with.
export const adminStats = () => getJSON('/api/admin/stats');
export const adminPeople = () => getJSON('/api/admin/people');
export const putPerson = (login, name) => postForm('/api/admin/people', { login, name });
export const syncPeople = () => getJSON('/api/admin/people?sync=1');
