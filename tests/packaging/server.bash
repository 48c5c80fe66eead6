# Shared by the packaging tests (sourced). A natwick-server on 127.0.0.1 and
# 127.0.0.2 with ports that the system chooses, so that no two tests meet.
#   start_server BINARY   sets SERVER_PORT and SERVER_ALT_PORT once the server
#                         listens on all four sockets; fails otherwise
#   start_server_command COMMAND...
#                         the same for a server command line of the caller's
#                         (its primary address must be 127.0.0.1)
#   stop_server           stops it (the caller's EXIT trap calls it)
# The caller defines fail MESSAGE.

SERVER_PID=""
SERVER_PORT=""
SERVER_ALT_PORT=""

start_server() {
    start_server_command "$1" --primary 127.0.0.1 --secondary 127.0.0.2 --port 0 --alt-port 0 \
        --workers 1
}

start_server_command() {
    local line text="" ports=()
    exec {server_output}< <(exec env -u LD_LIBRARY_PATH "$@" 2>&1)
    SERVER_PID=$!
    # One "listening on ADDR:PORT" line per socket, the primary address's
    # two ports among them.
    local listening=0
    while [[ $listening -lt 4 ]] && IFS= read -r -t 10 -u "$server_output" line; do
        text+="$line"$'\n'
        [[ $line == "listening on "* ]] || continue
        listening=$((listening + 1))
        [[ $line == "listening on 127.0.0.1:"* ]] && ports+=("${line##*:}")
    done
    if [[ $listening -lt 4 || ${#ports[@]} -ne 2 ]]; then
        fail "'$*' did not listen on 127.0.0.1 and 127.0.0.2: ${text:-no output}"
    fi
    SERVER_PORT=${ports[0]}
    SERVER_ALT_PORT=${ports[1]}
}

stop_server() {
    if [[ -n $SERVER_PID ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    SERVER_PID=""
}

# expect_line TEXT LINE WHAT: fails unless TEXT has LINE as one of its lines.
expect_line() {
    local text=$1 line=$2 what=$3
    grep -qxF -- "$line" <<<"$text" || fail "$what: expected the line '$line' in:"$'\n'"$text"
}

# loads_from PROGRAM DIR LIBRARY...: the dynamic loader resolves each
# LIBRARY of PROGRAM to a file in DIR.
loads_from() {
    local program=$1 dir listing library resolved
    dir=$(realpath "$2")
    shift 2
    listing=$(ldd "$program") || fail "ldd $program failed"
    for library in "$@"; do
        resolved=$(awk -v name="$library" '$1 == name && $2 == "=>" { print $3 }' <<<"$listing")
        [[ -n $resolved && $(dirname "$(realpath "$resolved")") == "$dir" ]] ||
            fail "$program does not load $library from $dir:"$'\n'"$listing"
    done
}
