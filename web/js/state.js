// The one shared client state. Whoever changes a field calls the render
// function of the region that shows it.

export const S = {
  idx: null,          // the Index of /api/index
  stars: {},          // rel -> star count
  mine: new Set(),    // rels this visitor starred
  env: null,          // /api/env
  ai: null,           // /api/aistatus; a failed request reads as disabled
  status: null,       // last /api/status answer seen at boot
  me: '',
  suggest: '',
  view: 'skills',     // 'skills' or 'wishes'
  filter: { team: null, cat: null },
  hits: null,         // keyword hits
  hitsQ: '',          // the query those hits answer
  askRes: null,       // AI finder result
  mode: 'kw',         // 'kw' or 'ai'
  sel: null,          // name of the skill whose sheet is open
  sortF: 'modified',
  sortD: 'desc',
  // wish wall
  wish: null,
  wishBusy: false,
  showDone: false,
  advice: null,
  adviseBusy: false,
};

export function byName(name) {
  return S.idx?.skills?.find((s) => s.name === name) || null;
}

export function byRel(rel) {
  return S.idx?.skills?.find((s) => s.rel === rel) || null;
}
