#!/usr/bin/env bash
# Takes the README's pictures from the running program under a virtual X server:
#   docs/main-window.png    the main window with a few clients' log panes and the chat-session
#                           windows below it (two clients chatting in each session)
#   docs/user-database.png  the user-database window, opened with the main window's Admin button
#   docs/main-window-large.png
#                           the main window resized to fill the screen with twelve connections,
#                           its grid of titled panes grown with it, and its status line
#   docs/startup-error.png  the message box of a desktop start that fails (a folder without
#                           database.mdb); the program must end once it is closed
# Run it again whenever the windows change. It builds msnpd (MSNPD=/path/to/msnpd uses that
# binary instead), works in a temporary folder with a database of its own, and installs the
# Debian packages it needs when they are missing (as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/docs
port=${PORT:-21863}
display=${SCREEN_DISPLAY:-:73}

packages=(xvfb x11-xserver-utils imagemagick xdotool openbox)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages and not running as root; install them with:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -z "${MSNPD:-}" ]; then
    "$top/scripts/deps.sh"
    "$top/scripts/build.sh" build msnpd -- -DBUILD_TESTING=OFF
    MSNPD=$top/build/msnpd
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Polls until the command succeeds, for at most the given number of tenths of a second.
wait_for() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "screenshots: gave up waiting for: $*" >&2
    return 1
}

# The users, made with the operator commands themselves; transcripts stay in the temporary
# folder too.
cd "$work"
printf 'TranscriptDirectory=%s\n' "$work" >msnpd.ini
"$MSNPD" --init-database >/dev/null
add() { # address password friendly-name
    printf '%s\n' "$2" | "$MSNPD" --add-user "$1" >/dev/null
    "$MSNPD" --set-friendlyname "$1" "$3" >/dev/null
}
add alice@example.com apple Alice
add bob@example.com banana Bob
add carol@example.com cherry Carol
add dave@example.com damson Dave
add erin@example.com elder Erin
"$MSNPD" --add-user frank@example.com </dev/null >/dev/null

Xvfb "$display" -screen 0 1280x1024x24 -br -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
wait_for 100 xdotool getdisplaygeometry
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1
xsetroot -solid '#3a6ea5'

"$MSNPD" --port "$port" >"$work/msnpd.log" 2>&1 &
pids+=($!)
wait_for 100 xdotool search --name "^Messenger Server$"
main=$(xdotool search --name "^Messenger Server$" | head -n1)

# --- a minimal client, in bash ----------------------------------------------------------------

send() { # fd line
    printf '%s\r\n' "$2" >&"$1"
}

# Reads lines from fd until one starts with the word; leaves it in $reply.
expect() { # fd word
    local line
    while IFS= read -r -t 10 line <&"$1"; do
        line=${line%$'\r'}
        if [[ $line == "$2"* ]]; then
            reply=$line
            return 0
        fi
    done
    echo "screenshots: no '$2' from the server" >&2
    return 1
}

md5hex() {
    printf '%s' "$1" | md5sum | cut -c1-32 | tr a-f A-F
}

# A chat message of the switchboard protocol, written in one piece: the session takes one
# arrival of data for one command. (Bash's own printf writes line by line; the program
# printf buffers and writes once.)
message() { # fd trid text
    local body whole
    body=$(printf 'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n%s' "$3")
    whole=$(printf 'MSG %s N %d\r\n%s' "$2" "${#body}" "$body")
    env printf '%s' "$whole" >&"$1"
}

# Logs in on the notification server, lists, goes online; the connection stays on fd $ns.
login() { # address password
    exec {ns}<>"/dev/tcp/127.0.0.1/$port"
    send $ns "VER 1 MSNP4"
    expect $ns VER
    send $ns "INF 2"
    expect $ns INF
    send $ns "USR 3 MD5 I $1"
    expect $ns USR
    send $ns "USR 4 MD5 S $(md5hex "${reply##* }$2")"
    expect $ns "USR 4 OK"
    send $ns "SYN 5 0"
    expect $ns "LST 5 RL"
    send $ns "CHG 6 NLN"
    expect $ns CHG
}

# A user who answers the first ring and then says something.
answerer() { # address password greeting
    login "$1" "$2"
    expect $ns RNG
    local -a ring # RNG sessionid host:port CKI cookie caller name
    read -r -a ring <<<"$reply"
    local host=${ring[2]%:*} sbport=${ring[2]#*:}
    exec {sb}<>"/dev/tcp/$host/$sbport"
    send $sb "ANS 1 $1 ${ring[4]} ${ring[1]}"
    expect $sb "ANS 1 OK"
    sleep 1
    message $sb 2 "$3"
    cat <&$sb >/dev/null
}

# A user who adds a contact, asks for a chat session and rings someone.
caller() { # address password callee greeting
    login "$1" "$2"
    send $ns "ADD 7 FL $3 $3"
    expect $ns "ADD 7"
    send $ns "XFR 8 SB"
    expect $ns "XFR 8 SB"
    local -a xfr # XFR trid SB host:port CKI cookie
    read -r -a xfr <<<"$reply"
    local host=${xfr[3]%:*} sbport=${xfr[3]#*:}
    exec {sb}<>"/dev/tcp/$host/$sbport"
    send $sb "USR 1 $1 ${xfr[5]}"
    expect $sb "USR 1 OK"
    send $sb "CAL 2 $3"
    expect $sb JOI
    message $sb 3 "$4"
    cat <&$sb >/dev/null
}

# Keeps a client online and silent.
idle() { # address password
    login "$1" "$2"
    cat <&$ns >/dev/null
}

# A client that agrees on the protocol version and stays, without logging in.
visitor() {
    exec {ns}<>"/dev/tcp/127.0.0.1/$port"
    send $ns "VER 1 MSNP4"
    expect $ns VER
    cat <&$ns >/dev/null
}

# --- the pictures -----------------------------------------------------------------------------

answerer bob@example.com banana "Hi Alice!" &
pids+=($!)
answerer dave@example.com damson "Yes, at six." &
pids+=($!)
idle erin@example.com elder &
pids+=($!)
sleep 1
caller alice@example.com apple bob@example.com "Hello Bob" &
pids+=($!)
sleep 1
caller carol@example.com cherry dave@example.com "Tonight?" &
pids+=($!)
sleep 4

# As an operator would: move the main window; its chat sessions follow it.
xdotool windowmove "$main" 20 40
xdotool mousemove 1200 1000
sleep 1

# The window's client area as the X server has it: X, Y, WIDTH, HEIGHT.
geometry() { # window
    xdotool getwindowgeometry --shell "$1" | grep -E '^(X|Y|WIDTH|HEIGHT)='
}
eval "$(geometry "$main" | sed 's/^/MAIN_/')"
# The chat windows: below the main window, never over it, and resizable.
chats=$(xdotool search --onlyvisible --name "^chat: ")
[ "$(wc -w <<<"$chats")" -eq 2 ] || { echo "screenshots: expected two chat windows" >&2; exit 1; }
for chat in $chats; do
    eval "$(geometry "$chat")"
    if [ "$Y" -lt $((MAIN_Y + MAIN_HEIGHT)) ] || [ "$X" -lt "$MAIN_X" ]; then
        echo "screenshots: a chat window at $X,$Y overlaps the main window" \
            "($MAIN_X,$MAIN_Y ${MAIN_WIDTH}x$MAIN_HEIGHT)" >&2
        exit 1
    fi
    if [ "$WIDTH" -le 181 ] || [ "$HEIGHT" -le 112 ]; then
        echo "screenshots: a chat window opened at its least size, ${WIDTH}x$HEIGHT" >&2
        exit 1
    fi
done

mkdir -p "$out"
# The screen is bare desktop but for the windows: trimming leaves the main window and the
# sessions (the border gives the trim a corner of desktop colour to go by).
import -window root "$work/screen.png"
convert "$work/screen.png" -bordercolor '#3a6ea5' -border 1 -trim +repage -strip \
    "$out/main-window.png"

# A chat window made larger by the operator keeps what it is given.
chat=$(head -n1 <<<"$chats")
xdotool windowsize --sync "$chat" 420 240
eval "$(geometry "$chat")"
[ "$WIDTH" -eq 420 ] && [ "$HEIGHT" -eq 240 ] ||
    { echo "screenshots: a chat window cannot be resized (${WIDTH}x$HEIGHT)" >&2; exit 1; }

# Admin, as the operator clicks it (the button sits in the bottom right corner, 8 pixels in),
# then a user selected.
xdotool mousemove --window "$main" $((MAIN_WIDTH - 8 - 50)) $((MAIN_HEIGHT - 8 - 14)) click 1
wait_for 50 xdotool search --name "^User Database$"
users=$(xdotool search --name "^User Database$" | head -n1)
sleep 1
xdotool mousemove --window "$users" 40 30 click 1
sleep 1
import -frame -window "$users" "$work/users.png"
convert "$work/users.png" -strip "$out/user-database.png"
xdotool windowclose "$users"

# Seven more connections make twelve, four rows of panes, more than the window opens with;
# the operator makes the window as large as the screen, and the grid grows with it.
for _ in 1 2 3 4 5 6 7; do
    visitor &
    pids+=($!)
done
sleep 3
xdotool windowmove "$main" 2 30
xdotool windowsize --sync "$main" 1270 960
sleep 2
eval "$(geometry "$main")"
[ "$WIDTH" -gt "$MAIN_WIDTH" ] && [ "$HEIGHT" -gt "$MAIN_HEIGHT" ] ||
    { echo "screenshots: the main window cannot be resized (${WIDTH}x$HEIGHT)" >&2; exit 1; }
import -frame -window "$main" "$work/large.png"
convert "$work/large.png" -strip "$out/main-window-large.png"

# A start that fails, as from a menu: a folder without database.mdb. The message box says why;
# closing it ends the program with status 1.
mkdir "$work/empty"
(cd "$work/empty" && exec "$MSNPD" --port $((port + 1))) >"$work/failed.log" 2>&1 &
failed=$!
pids+=($failed)
# The box has the main window's caption (DisplayName): the one window of that name but the
# main window.
error_box() {
    xdotool search --onlyvisible --name "^Messenger Server$" | grep -vx "$main" | head -n1 | grep .
}
wait_for 100 error_box || { echo "screenshots: no message box for a failed start" >&2; exit 1; }
box=$(error_box)
sleep 1
import -frame -window "$box" "$work/failed.png"
convert "$work/failed.png" -strip "$out/startup-error.png"
xdotool windowactivate --sync "$box" key Return
status=0
wait "$failed" || status=$?
[ "$status" -eq 1 ] || { echo "screenshots: a failed start ended with status $status" >&2; exit 1; }
grep -q "no such file" "$work/failed.log" || { echo "screenshots: no line on stderr" >&2; exit 1; }

echo "Wrote $out/main-window.png, $out/user-database.png, $out/main-window-large.png and" \
    "$out/startup-error.png"
