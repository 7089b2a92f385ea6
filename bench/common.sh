# Shared start of the load and soak scripts (sourced, not run): builds the
# service and both doubles into $build, makes a work directory $work under
# /tmp named after $1, and on any exit stops every process listed in $pids
# and removes the work directory.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolvane gitlab_double chat_double >/dev/null

work=$(mktemp -d "/tmp/tolvane-$1-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
