# bash completion for vendrakectl: its commands and options, and the names of the applications in
# the census of the service that the command line names (--system, --session, --address).

# The application names of the running census, one a line; nothing when the service cannot be
# reached within a second. The census's JSON carries each name as "name":"..." (with \" and \\
# escaped); names with other escapes are left out rather than offered wrong.
_vendrakectl_applications() {
  timeout 1 "${VENDRAKECTL:-vendrakectl}" "$@" status --json 2>/dev/null |
    grep -o '"name": *"\([^"\\]\|\\[\\"]\)*"' |
    sed -e 's/^"name": *"//' -e 's/"$//' -e 's/\\\(["\\]\)/\1/g' |
    sort -u
}

# Offers the census's names that begin with what is typed (its backslash escapes taken away), each
# quoted for the shell, so that a name with blanks or quotes stays one word.
_vendrakectl_offer_applications() {
  local typed=${1//\\/} name
  shift
  COMPREPLY=()
  while IFS= read -r name; do
    [[ $name == "$typed"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
  done < <(_vendrakectl_applications "$@")
}

_vendrakectl() {
  local cur prev words cword
  # bash-completion joins what readline split at ':' and '=' (a bus address, --since=...).
  if declare -F _init_completion >/dev/null; then
    _init_completion -n =: || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=""
    [ "$cword" -gt 0 ] && prev=${words[cword - 1]}
  fi
  local commands="run status watch report who metrics version identify help"
  local -a bus=()
  local command="" app="" i word

  # What the words before the cursor say: the bus, the command, and for run its APP.
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    case $word in
      --session | --system) bus+=("$word") ;;
      --address)
        bus+=("$word" "${words[i + 1]}")
        i=$((i + 1))
        ;;
      --address=*) bus+=("$word") ;;
      --since | --until | --by | --app | --chart) i=$((i + 1)) ;;
      -*) ;;
      *)
        if [ -z "$command" ]; then
          command=$word
        elif [ "$command" = run ]; then
          # After APP comes the command to run, with its own completion where bash has one.
          if [ -z "$app" ]; then
            app=$word
          else
            break
          fi
        fi
        ;;
    esac
  done

  if [ "$command" = run ] && [ -n "$app" ]; then
    local start=$i
    [ "${words[start]}" = "--" ] && start=$((start + 1))
    if [ "$start" -lt "$cword" ] && declare -F _command_offset >/dev/null; then
      # _command_offset counts in readline's words, which may be more than the joined ones.
      _command_offset $((start + COMP_CWORD - cword))
    elif [ "$start" -eq "$cword" ]; then
      mapfile -t COMPREPLY < <(compgen -c -- "$cur")
    elif declare -F _filedir >/dev/null; then
      _filedir
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return
  fi

  case $prev in
    --address) return ;;
    --by)
      mapfile -t COMPREPLY < <(compgen -W "minute hour day week month" -- "$cur")
      return
      ;;
    --since | --until)
      mapfile -t COMPREPLY < <(compgen -W "now today yesterday -30m -12h -7d -4w" -- "$cur")
      return
      ;;
    --chart)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --app)
      _vendrakectl_offer_applications "$cur" "${bus[@]}"
      return
      ;;
  esac

  local options
  case $command in
    "") options="--session --system --address -h --help --version" ;;
    status | watch | who) options="--json" ;;
    report) options="--since --until --by --app --local --csv --json --chart" ;;
    run)
      if [[ $cur == -* ]]; then
        [ -z "$app" ] && mapfile -t COMPREPLY < <(compgen -W "--wait --wait=" -- "$cur")
      else
        _vendrakectl_offer_applications "$cur" "${bus[@]}"
      fi
      return
      ;;
    *) options="" ;;
  esac
  if [[ $cur == -* ]] || [ -n "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  fi
} && complete -F _vendrakectl vendrakectl
