#!/usr/bin/env bash
# Checks by their include lines that the rooms of the source tree (the directories of src/)
# form a ladder (docs/architecture.md, "Layout of the source"):
# - every room has a rank; a file includes headers of its own room and of rooms of a lower
#   rank only: never one of a higher rank, nor one of another room of the same rank;
# - one exception, the map of the data segment: driver/data_segment.h composes the state
#   headers of the subsystems above it, the layout leaves. A leaf is a header of a driver
#   room named *_state.h or *_records.h; it includes nothing of the driver (rank 4 and up)
#   but other leaves, so that the exception closes no cycle;
# - the interface includes of the machine its layout only (machine/layout.h, types.h);
# - the driver's rooms never include the kernel's implementation (kernel/kernel.h), only
#   its calling interface (kernel/services.h) and its records;
# - the module kit takes of the shell the driver file only (shell/driver_file.h);
# - and, from all the include lines, no cycle among the rooms and the leaves.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
complain() { echo "layering: $1"; status=1; }

declare -A rank=(
  [machine]=1 [kernel]=2 [interface]=3 [driver]=4 [report]=5 [config]=6 [vector]=6
  [registry]=7 [startup]=8 [shell]=9 [modules]=10 [inspect]=11 [checker]=12 [bench]=12
  [cli]=13)
driver_rooms=" driver report config vector registry startup shell "

is_leaf() {  # PATH under src: a layout leaf of a driver room
  local room=${1%%/*} name=${1##*/}
  [[ $driver_rooms == *" $room "* && $room != driver &&
     ( $name == *_state.h || $name == *_records.h ) ]]
}

for dir in src/*/; do
  room=$(basename "$dir")
  [ -n "${rank[$room]:-}" ] || complain "src/$room has no rank in scripts/check-layers.sh"
done

edges=()
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  [[ ${rest#*:} =~ ^#include\ \"([^\"]+)\" ]] || continue
  target=${BASH_REMATCH[1]}
  [[ $target == */* ]] || continue  # a header beside the file, of its own room
  from=${file#src/}
  room=${from%%/*}
  to=${target%%/*}
  where="$file:$line: \"$target\""
  [ -n "${rank[$room]:-}" ] || continue
  if [ -z "${rank[$to]:-}" ]; then
    [ -e "src/$target" ] && complain "$where: src/$to has no rank"
    continue  # not a header of this tree
  fi
  a=$room b=$to
  if is_leaf "$from"; then a=$from; fi
  if is_leaf "$target"; then b=$target; fi
  [ "$a" = "$b" ] || edges+=("$a $b")

  if [ "$to" != "$room" ]; then
    if [ "${rank[$to]}" -ge "${rank[$room]}" ]; then
      if [ "$from" = driver/data_segment.h ] && is_leaf "$target"; then
        :  # the map of the data segment composes the leaves
      elif [ "${rank[$to]}" -eq "${rank[$room]}" ]; then
        complain "$where: $room and $to share rank ${rank[$room]} and may not include each other"
      else
        complain "$where: $room (rank ${rank[$room]}) includes $to (rank ${rank[$to]}) above it"
      fi
    fi
  fi
  if is_leaf "$from" && [ "${rank[$to]}" -ge "${rank[driver]}" ] && ! is_leaf "$target"; then
    complain "$where: the layout leaf $from includes a header of the driver that is no leaf"
  fi
  if [ "$room" = interface ] && [ "$to" != interface ] &&
     [ "$target" != machine/layout.h ] && [ "$target" != machine/types.h ]; then
    complain "$where: the interface includes of the machine its layout only"
  fi
  if [[ $driver_rooms == *" $room "* ]] && [ "$target" = kernel/kernel.h ]; then
    complain "$where: the driver includes the kernel's implementation"
  fi
  if [ "$room" = modules ] && [ "$to" = shell ] && [ "$target" != shell/driver_file.h ]; then
    complain "$where: the module kit takes of the shell the driver file only"
  fi
done < <(grep -rHn '^#include "' src --include='*.h' --include='*.cpp' || true)

# No cycle among the rooms, the layout leaves counted apart from their rooms (the map of the
# data segment includes them, and they include nothing above the interface): tsort finds
# any loop.
if ! loop=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null); then
  complain "a cycle of includes among: $(sed -n 's/^tsort: //p' <<<"$loop" |
                                          grep -v 'input contains a loop' | sort -u | tr '\n' ' ')"
fi

[ "$status" -eq 0 ] && echo "layering: clean"
exit "$status"
