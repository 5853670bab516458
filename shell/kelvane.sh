# Kelvane shell integration for bash and zsh. Source it from an interactive shell:
#
#   export KELVANE_BIN='/path/to/kelvane'
#   source '/path/to/kelvane.sh'
#   kv_autopilot_on
#
# kv <command> [arguments...]   runs one command through Kelvane's shell wrapper: its output shows
#                               as usual, its exit status is kept, and a failure because its port
#                               was taken is reported to Conflict Autopilot.
# kv_autopilot_on               from now on, runs the usual development and start commands of this
#                               shell through the wrapper (see __kelvane_starts_server); every other
#                               command, and these with other subcommands, run as before.
# kv_autopilot_off              runs them directly again.
#
# Nothing here changes a start-up file of the shell. When KELVANE_BIN does not name an executable
# (Kelvane moved or was removed), routed commands simply run without the wrapper.

# The commands kv_autopilot_on routes.
__kelvane_commands=(npm pnpm yarn bun vite next nuxt nuxi astro flask uvicorn gunicorn rails python python3 php hugo jekyll)
# The ones it routed in this shell, for kv_autopilot_off. Sourcing the script again (re-reading an
# rc file) keeps the list.
typeset -p __kelvane_routed >/dev/null 2>&1 || __kelvane_routed=()

kv() {
  if [ -z "${KELVANE_BIN-}" ] || [ -d "$KELVANE_BIN" ] || [ ! -x "$KELVANE_BIN" ]; then
    printf 'kv: KELVANE_BIN does not name the Kelvane executable: %s\n' "${KELVANE_BIN-}" >&2
    return 127
  fi
  "$KELVANE_BIN" --autopilot-run -- "$@"
}

# Whether a package script name starts or serves the project.
__kelvane_serving_script() {
  case "${1-}" in
    dev | start | serve | preview | develop | dev:* | start:* | serve:*) return 0 ;;
  esac
  return 1
}

# Whether `command [arguments...]` starts a development server or the project itself.
__kelvane_starts_server() {
  local name="$1"
  shift
  case "$name" in
    npm)
      case "${1-}" in
        start) return 0 ;;
        run | run-script) __kelvane_serving_script "${2-}" && return 0 ;;
      esac
      ;;
    pnpm | yarn | bun)
      case "${1-}" in
        run) __kelvane_serving_script "${2-}" && return 0 ;;
        *) __kelvane_serving_script "${1-}" && return 0 ;;
      esac
      ;;
    vite)
      case "${1-}" in
        "" | dev | serve | preview | -*) return 0 ;;
      esac
      ;;
    next)
      case "${1-}" in
        dev | start) return 0 ;;
      esac
      ;;
    nuxt | nuxi | astro)
      case "${1-}" in
        dev | preview) return 0 ;;
      esac
      ;;
    flask) [ "${1-}" = run ] && return 0 ;;
    uvicorn | gunicorn) [ "$#" -gt 0 ] && return 0 ;;
    rails)
      case "${1-}" in
        s | server) return 0 ;;
      esac
      ;;
    python | python3)
      case "${1-}" in
        -m)
          case "${2-}" in
            http.server | flask | uvicorn | gunicorn) return 0 ;;
            django) [ "${3-}" = runserver ] && return 0 ;;
          esac
          ;;
        manage.py | */manage.py) [ "${2-}" = runserver ] && return 0 ;;
      esac
      ;;
    php)
      case "${1-}" in
        -S) return 0 ;;
        artisan | */artisan) [ "${2-}" = serve ] && return 0 ;;
      esac
      ;;
    hugo)
      case "${1-}" in
        server | serve) return 0 ;;
      esac
      ;;
    jekyll)
      case "${1-}" in
        s | serve | server) return 0 ;;
      esac
      ;;
  esac
  return 1
}

# Runs a routed command: through the wrapper when it starts a server and Kelvane is there,
# otherwise as the shell would have run it.
__kelvane_route() {
  local name="$1"
  shift
  if [ -n "${KELVANE_BIN-}" ] && [ ! -d "$KELVANE_BIN" ] && [ -x "$KELVANE_BIN" ] &&
    __kelvane_starts_server "$name" "$@"; then
    "$KELVANE_BIN" --autopilot-run -- "$name" "$@"
  else
    command "$name" "$@"
  fi
}

# Whether `name` is a function this script defined.
__kelvane_is_routing() {
  case "$(typeset -f "$1" 2>/dev/null)" in
    *__kelvane_route*) return 0 ;;
  esac
  return 1
}

kv_autopilot_on() {
  local name
  for name in "${__kelvane_commands[@]}"; do
    case " ${__kelvane_routed[*]} " in
      *" $name "*) continue ;;
    esac
    if typeset -f "$name" >/dev/null 2>&1; then
      # Ours from an earlier time in this shell: routed already. A function of the user's own with
      # this name stays as it is.
      __kelvane_is_routing "$name" && __kelvane_routed+=("$name")
      continue
    fi
    eval "function $name { __kelvane_route $name \"\$@\"; }"
    __kelvane_routed+=("$name")
  done
}

kv_autopilot_off() {
  local name
  for name in "${__kelvane_routed[@]}"; do
    # One the user defined since then is theirs.
    __kelvane_is_routing "$name" && unset -f "$name"
  done
  __kelvane_routed=()
}
