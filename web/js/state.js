// The one shared client state. Whoever changes a field calls the render
// function of the region that shows it.

export const S = {
  idx: null,          // the Index of /api/index
  part: null,         // { listed } while S.idx holds only the list's first screen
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
  sel: null,          // path (rel) of the skill whose sheet is open
  sortF: 'modified',
  sortD: 'desc',
  // wish wall
  wish: null,
  wishBusy: false,
  showDone: false,
  advice: null,
  adviseBusy: false,
  wishForm: {
    open: false,
    draft: { title: '', want: '', why: '', who: '' },
    dups: null,         // wishes like the one being sent, from the last attempt
    msg: { text: '', err: false },
    sending: false,
    cooling: false,     // the pause after a wish was filed
    coolLeft: 0,
    coolTimer: 0,
  },
  adviseForm: { text: '', msg: { text: '不知道怎么写？', sample: true } },
};

// A name alone (an AI hit, a dependency, an advisor's proposal) may be borne
// by a team's skill and by its .agents copy, or by skills of two teams: the
// catalog's own skill is preferred over a copy.
export function byName(name) {
  const all = S.idx?.skills || [];
  return all.find((s) => s.name === name && !s.isCopy) || all.find((s) => s.name === name) || null;
}

export function byRel(rel) {
  return S.idx?.skills?.find((s) => s.rel === rel) || null;
}
