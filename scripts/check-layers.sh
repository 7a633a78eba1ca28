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
# - from all the include lines, no cycle among the rooms and the leaves;
# - and the picture of the rooms (docs/rooms.dot) draws what this script holds: each room in
#   the row of its rank, the leaves in a row of their own, and an edge for each include
#   between rooms and leaves that the source uses, no more.
#
#   scripts/check-layers.sh           checks, and says "layering: clean" or what is wrong
#   scripts/check-layers.sh --ranks   prints the ranks, "RANK ROOM" a line, lowest first
#   scripts/check-layers.sh --edges   prints the includes between rooms and leaves that the
#                                     source uses, "FROM TO" a line, each once
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-check}
case $mode in
  check | --ranks | --edges) ;;
  *) echo "usage: scripts/check-layers.sh [--ranks | --edges]" >&2; exit 2 ;;
esac
status=0
complain() { echo "layering: $1"; status=1; }

declare -A rank=(
  [machine]=1 [kernel]=2 [interface]=3 [driver]=4 [report]=5 [config]=6 [vector]=6
  [registry]=7 [startup]=8 [shell]=9 [modules]=10 [inspect]=11 [checker]=12 [scenario]=12
  [play]=13 [judge]=14 [show]=15 [bench]=16 [binding]=16
  [lsp]=17 [cli]=18)
driver_rooms=" driver report config vector registry startup shell "

if [ "$mode" = --ranks ]; then
  for room in "${!rank[@]}"; do echo "${rank[$room]} $room"; done | sort -k1,1n -k2,2
  exit 0
fi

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

if [ "$mode" = --edges ]; then
  [ "${#edges[@]}" -eq 0 ] || printf '%s\n' "${edges[@]}" | sort -u
  exit 0
fi

# No cycle among the rooms, the layout leaves counted apart from their rooms (the map of the
# data segment includes them, and they include nothing above the interface): tsort finds
# any loop.
# (tsort's order is not wanted, only its word on loops: its standard output is kept apart
# in a file of the script's own rather than sent to a system device.)
order=$(mktemp)
trap 'rm -f "$order"' EXIT
if ! loop=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >"$order"); then
  complain "a cycle of includes among: $(sed -n 's/^tsort: //p' <<<"$loop" |
                                          grep -v 'input contains a loop' | sort -u | tr '\n' ' ')"
fi

# The picture of the rooms agrees with the ranks above and with the includes: its rows
# "subgraph rank_N" hold the rooms of rank N and "subgraph leaves" the layout leaves, a
# quoted node ("NAME" [...]) at the start of a line; its quoted edges ("FROM" -> "TO") are
# the includes.
picture=docs/rooms.dot
before=$status
declare -A drawn_rank=()
drawn_leaves=() drawn_edges=()
if [ ! -f "$picture" ]; then
  complain "$picture, the picture of the rooms, is missing"
else
  row="" n=0
  while IFS= read -r line; do
    n=$((n + 1))
    line=${line%%//*}
    if [[ $line =~ ^[[:space:]]*subgraph[[:space:]]+rank_([0-9]+)[[:space:]]*\{ ]]; then
      row=${BASH_REMATCH[1]}
    elif [[ $line =~ ^[[:space:]]*subgraph[[:space:]]+leaves[[:space:]]*\{ ]]; then
      row=leaves
    elif [[ $line =~ \"[^\"]+\"[[:space:]]*-\> ]]; then
      rest=$line
      while [[ $rest =~ \"([^\"]+)\"[[:space:]]*-\>[[:space:]]*\"([^\"]+)\" ]]; do
        drawn_edges+=("${BASH_REMATCH[1]} ${BASH_REMATCH[2]}")
        rest=\"${BASH_REMATCH[2]}\"${rest#*"${BASH_REMATCH[0]}"}
      done
    elif [[ $line =~ ^[[:space:]]*\"([^\"]+)\"[[:space:]]*\[ ]]; then
      node=${BASH_REMATCH[1]}
      case $row in
        "") complain "$picture:$n: \"$node\" is drawn in no row of a rank" ;;
        leaves) drawn_leaves+=("$node") ;;
        *) drawn_rank[$node]=$row ;;
      esac
    elif [[ $line =~ ^[[:space:]]*\} ]]; then
      row=""
    fi
  done <"$picture"

  for room in "${!rank[@]}"; do
    if [ -z "${drawn_rank[$room]:-}" ]; then
      complain "$picture draws no room $room (rank ${rank[$room]})"
    elif [ "${drawn_rank[$room]}" != "${rank[$room]}" ]; then
      complain "$picture draws $room at rank ${drawn_rank[$room]}, the script gives it ${rank[$room]}"
    fi
  done
  for room in "${!drawn_rank[@]}"; do
    [ -n "${rank[$room]:-}" ] || complain "$picture draws a room $room that has no rank here"
  done
  # compare WHAT HELD DRAWN: the lines of HELD (what the source has) against DRAWN.
  compare() {
    local what=$1 line
    while IFS= read -r line; do
      complain "$picture lacks the $what $line"
    done < <(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3") | sed '/^$/d')
    while IFS= read -r line; do
      complain "$picture draws the $what $line, which the source does not have"
    done < <(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3") | sed '/^$/d')
  }
  leaves=$(cd src && for f in */*.h; do is_leaf "$f" && echo "$f"; done || true)
  compare leaf "$leaves" "$(printf '%s\n' "${drawn_leaves[@]}")"
  compare include "$(printf '%s\n' "${edges[@]}")" "$(printf '%s\n' "${drawn_edges[@]}")"
  [ "$status" -eq "$before" ] ||
    echo "layering: mend $picture and draw it again with scripts/docs.sh (docs/architecture.md)"
fi

[ "$status" -eq 0 ] && echo "layering: clean"
exit "$status"
