#!/usr/bin/env bash
# Completes a command line as bash does at a prompt: the line is split into COMP_WORDS as readline
# splits it (blanks, and ':' and '=' as words of their own, a backslash keeping the next character),
# bash-completion's helpers are loaded where they are installed, and the completion function runs
# with the cursor at the end of the line. Prints what it offers, one a line.
#
# Usage: completion_driver.sh COMPLETION_SCRIPT LINE
set -u
script=$1 line=$2
[ -r /usr/share/bash-completion/bash_completion ] && source /usr/share/bash-completion/bash_completion
source "$script"
COMP_LINE=$line
COMP_POINT=${#line}
COMP_WORDS=()
word=""
for ((k = 0; k < ${#line}; k++)); do
  c=${line:k:1}
  case $c in
    '\') word+=$c${line:k+1:1}; k=$((k + 1)) ;;
    ' ') [ -n "$word" ] && COMP_WORDS+=("$word"); word="" ;;
    ':' | '=') [ -n "$word" ] && COMP_WORDS+=("$word"); COMP_WORDS+=("$c"); word="" ;;
    *) word+=$c ;;
  esac
done
COMP_WORDS+=("$word")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$(complete -p vendrakectl | sed 's/.*-F \([^ ]*\) .*/\1/')"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
