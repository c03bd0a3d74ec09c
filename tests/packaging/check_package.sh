#!/usr/bin/env bash
# What the install rules and the Debian package put on a system, checked on the files
# they produce.
#   check_package.sh install BUILD-DIR VERSION
#     DESTDIR install (--strip) with the prefix /usr into a temporary root; checks the layout,
#     that the manual page breaks no name with a hyphen, and (in a session of
#     tests/support/with-keyring) that its commands remove the keys the program saved.
#   check_package.sh deb BUILD-DIR VERSION
#     builds the .deb with CPack into a temporary folder under umask 077; checks its name
#     and fields, that Depends names the package of every shared library the program links,
#     the fonts the page is laid out with and the CA certificates, that Recommends brings a
#     Secret Service, that a second build under umask 002 gives the same bytes with every
#     time the changelog's date, the modes in it, that nothing names the source or build
#     folder and units compiled from elsewhere give the same objects, the program's
#     hardening, what lintian says (leaving nothing in TMPDIR), its file list, and the
#     layout of what it unpacks to.
#   check_package.sh version BUILD-DIR VERSION
#     a copy of the sources with new changelog entries: everything that shows the version
#     follows the latest.
# The layout: the program and nothing else in bin, the menu entry (desktop-file-validate
# has nothing to say about it; its Exec= and Icon= name what is installed), the hicolor
# icons, each PNG of its folder's size, the copyright file (machine-readable, with the
# notices of the npm packages the page bundles and of the libraries compiled in), the changelog and the manual page, all
# readable by every user; the program stripped (installed with --strip, as the README
# says); the entry's Chinese name the window's title; the manual page naming every folder
# the program makes in the user's data and cache folders.
set -uo pipefail
mode=$1 build=$2 version=$3
name=ambrel-codex
source=$(cd "$(dirname "$0")/../.." && pwd)
# The temporary folder this run's own is made in (ctest gives the package's check one of its
# own, made here if missing, so that what another process puts there is not taken for a leak).
outer_tmp=${TMPDIR:-/tmp}
mkdir -p "$outer_tmp" || exit 1
tmp=$(mktemp -d "$outer_tmp/ambrel-packaging.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

icon_sizes="16 32 48 64 128 256 512"
expected_files() {
  echo "usr/bin/$name"
  echo "usr/share/applications/$name.desktop"
  for s in $icon_sizes; do echo "usr/share/icons/hicolor/${s}x${s}/apps/$name.png"; done
  echo "usr/share/doc/$name/copyright"
  echo "usr/share/doc/$name/changelog.gz"
  echo "usr/share/man/man1/$name.1.gz"
}

# Packages whose notices the copyright file must hold: the page's framework and component
# library are always in its bundle.
bundled_packages="react react-dom scheduler @mantine/core @mantine/hooks"

# The width and height in a PNG's IHDR chunk, as "WxH".
png_size() {
  local magic w h
  magic=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [ "$magic" = 89504e470d0a1a0a ] || { echo "not a PNG (starts $magic)"; return; }
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$1")
  echo "${w}x${h}"
}

# The folders the program makes in a user's data and cache folders, each as
# VARIABLE|DEFAULT|FOLDER: the variable that places it, the folder that stands in when the
# variable is unset, and the folder in there: the program's own (its provider list and
# downloads), its log, the web view's data and cache (the program's name in the user's data
# and cache folders), the Codex install folder and the update cache.
home_folders=(
  "XDG_DATA_HOME|~/.local/share|tessaly"
  "XDG_DATA_HOME|~/.local/share|Ambrel Codex/logs"
  "XDG_DATA_HOME|~/.local/share|ambrel-codex"
  "XDG_DATA_HOME|~/.local/share|OpenAI/Codex"
  "XDG_DATA_HOME|~/.local/share|com.tessaly/updates"
  "XDG_CACHE_HOME|~/.cache|ambrel-codex"
)

# The manual page, as man shows it, names each of those folders in the entry of its
# variable in ENVIRONMENT, with the variable's default: a user who removes the program
# learns from it what is theirs to remove.
check_manual_page() {  # FILE
  local f=$1 page entry var default folder text
  [ -f "$f" ] || return
  page=$(MANWIDTH=2000 man --nh --nj -l "$f" 2>&1 | col -bx)
  for entry in "${home_folders[@]}"; do
    IFS='|' read -r var default folder <<<"$entry"
    # The entry: its name on a line of its own, then its text indented further, joined.
    text=$(awk -v var="$var" '
      /^[^ ]/ { section = $0; next }
      section == "ENVIRONMENT" && /^       [^ ]/ { inside = ($1 == var); next }
      inside { $1 = $1; printf "%s ", $0 }' <<<"$page")
    if [ -z "$text" ]; then
      fail "the manual page has no entry for $var in ENVIRONMENT (for the folder $folder)"
    elif [[ "$text" != *"($default"* && "$text" != *"else $default"* ]]; then
      fail "the manual page's entry for $var does not give its default $default: $text"
    elif [[ " $(sed -E 's/[(]/ /g; s/[),.;:]( |$)/ /g' <<<"$text") " != *" $folder "* ]]; then
      fail "the manual page's entry for $var does not name the folder \"$folder\": $text"
    fi
  done
}

# Names the manual page gives that a reader types or looks for as they are: man breaks no
# one of them with a hyphen, at any width (it hyphenates long words at line ends unless
# the page turns that off). Widths from 40 to 120 columns.
whole_names=(
  "com.tessaly/updates" "OpenAI/Codex" "Ambrel Codex/logs" "ambrel-codex" "~/.local/share"
  "~/.cache" "~/.codex/.save.lock" "config.toml" "auth.json" "/usr/share/doc/ambrel-codex/copyright"
  "secret-tool clear service tessaly"
)
check_unbroken_names() {  # FILE
  local f=$1 width text entry broken=
  for width in 40 48 56 64 72 80 88 96 104 112 120; do
    text=$(MANWIDTH=$width man -l "$f" 2>/dev/null | col -bx | tr -s ' \n' '  ')
    for entry in "${whole_names[@]}"; do
      [[ "$text" == *"$entry"* ]] || broken+=" \"$entry\" at $width columns;"
    done
  done
  [ -z "$broken" ] || fail "the manual page breaks names:$broken"
}

# The commands the manual page gives to remove the keys the program saved in the keyring
# do that: after two providers' keys were saved (through ambrel-invoke, into the keyring
# of the private session tests/support/with-keyring starts), the command for one provider,
# its name put in, removes that key alone, and the command for all removes the other.
check_keyring_commands() {  # MANUAL-PAGE
  local f=$1 page one all home=$tmp/keyring-home out
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { fail "no session bus: run through tests/support/with-keyring"; return; }
  page=$(MANWIDTH=2000 man --nh --nj -l "$f" 2>&1 | col -bx)
  one=$(grep -oE 'secret-tool clear [^ ].* provider:NAME$' <<<"$page" | head -n 1)
  all=$(grep -oE 'secret-tool clear [^ ].*[^E]$' <<<"$page" | grep -v NAME | head -n 1)
  [ -n "$one" ] && [ -n "$all" ] || { fail "the manual page gives no secret-tool clear command for one provider and for all: $page"; return; }
  mkdir -p "$home"
  for provider in alpha beta; do
    out=$(env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" CODEX_HOME="$home/codex" \
      "$build/tools/ambrel-invoke" save_provider_record \
      '{"provider":["'$provider'","https://relay.example/v1","sk-'$provider'","responses",null,"ua"]}' 2>&1) ||
      { fail "saving $provider: $out"; return; }
  done
  lookup() { LC_ALL=C.UTF-8 secret-tool lookup service tessaly username "provider:$1" 2>/dev/null; }
  [ "$(lookup alpha)" = sk-alpha ] && [ "$(lookup beta)" = sk-beta ] ||
    { fail "the saved keys are not in the keyring as the manual page describes them: \"$(lookup alpha)\" \"$(lookup beta)\""; return; }
  LC_ALL=C.UTF-8 ${one/NAME/alpha} || fail "$one (alpha) failed"
  [ -z "$(lookup alpha)" ] && [ "$(lookup beta)" = sk-beta ] ||
    fail "after \"${one/NAME/alpha}\" the keyring holds alpha's \"$(lookup alpha)\", beta's \"$(lookup beta)\""
  LC_ALL=C.UTF-8 $all || fail "$all failed"
  [ -z "$(lookup beta)" ] || fail "after \"$all\" the keyring still holds beta's key"
}

check_layout() {  # ROOT: a system root holding /usr
  local root=$1 files want mode_bits f out code exec_line icon_line exec_prog icon title
  files=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  want=$(expected_files | LC_ALL=C sort)
  [ "$files" = "$want" ] || fail "files under $root:
$files
expected:
$want"

  f=$root/usr/bin/$name
  if [ -f "$f" ] && [ ! -L "$f" ]; then
    [ "$(od -An -c -N4 "$f" | tr -d ' ')" = '177ELF' ] || fail "$f is not an ELF program"
    mode_bits=$(stat -c %a "$f")
    [ "$mode_bits" = 755 ] || fail "$f has mode $mode_bits, expected 755"
    out=$(readelf -SW "$f" | grep -oE '\.(symtab|debug_[a-z_]+|comment)\b' | sort -u | tr '\n' ' ')
    [ -z "$out" ] || fail "$f is not stripped: it holds $out"
  else
    fail "$f is not a regular file"
  fi
  for f in "$root/usr/share/applications/$name.desktop" "$root"/usr/share/icons/hicolor/*/apps/* \
    "$root/usr/share/doc/$name"/* "$root/usr/share/man/man1"/*; do
    [ -e "$f" ] || continue
    mode_bits=$(stat -c %a "$f")
    [ "$mode_bits" = 644 ] || fail "$f has mode $mode_bits, expected 644"
  done

  for s in $icon_sizes; do
    f=$root/usr/share/icons/hicolor/${s}x${s}/apps/$name.png
    [ -f "$f" ] || continue
    out=$(png_size "$f")
    [ "$out" = "${s}x${s}" ] || fail "$f measures $out"
  done

  check_copyright "$root/usr/share/doc/$name/copyright"

  f=$root/usr/share/applications/$name.desktop
  [ -f "$f" ] || return
  out=$(desktop-file-validate "$f" 2>&1)
  code=$?
  [ "$code" -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate $f (exit $code): $out"
  exec_line=$(grep '^Exec=' "$f")
  exec_prog=${exec_line#Exec=}
  exec_prog=${exec_prog%% *}
  # A bare name is looked up on PATH, where /usr/bin puts it; a path must be the program's.
  case "$exec_prog" in
    "$name" | "/usr/bin/$name") ;;
    *) fail "the entry starts \"$exec_prog\" ($exec_line), not the installed /usr/bin/$name" ;;
  esac
  icon_line=$(grep '^Icon=' "$f")
  icon=${icon_line#Icon=}
  for s in $icon_sizes; do
    [ -f "$root/usr/share/icons/hicolor/${s}x${s}/apps/$icon.png" ] ||
      fail "the entry's icon \"$icon\" ($icon_line) has no ${s}x${s} image installed"
  done
  title=$(sed -n 's/.*kWindowTitle = "\(.*\)";.*/\1/p' "$source/config/app_config.hpp")
  [ -n "$title" ] || fail "no kWindowTitle in $source/config/app_config.hpp"
  grep -qxF "Name[zh_CN]=$title" "$f" ||
    fail "the entry's Chinese name is not the window's title \"$title\": $(grep '^Name' "$f" | tr '\n' ' ')"

  for f in "$root/usr/share/doc/$name/changelog.gz" "$root/usr/share/man/man1/$name.1.gz"; do
    if [ -f "$f" ]; then gzip -t "$f" || fail "$f is not gzip"; fi
  done
  check_manual_page "$root/usr/share/man/man1/$name.1.gz"
}

# The copyright file is in Debian's machine-readable format (read with python3-debian's
# parser, strictly), says that the program's own licence is not given, and holds for each
# bundled package a paragraph with its licence's text. Every licence a paragraph names has
# its text, in that paragraph or in a stand-alone License paragraph of the same name, and
# the text is that licence's: it holds the words that grant it (a note in its place, or a
# licence this table does not know, fails).
check_copyright() {  # FILE
  local f=$1 out
  [ -f "$f" ] || { fail "no $f"; return; }
  if out=$(/usr/bin/python3 - "$f" $bundled_packages 2>&1 <<'PY'
import sys
from debian.copyright import Copyright
path, wanted = sys.argv[1], sys.argv[2:]
with open(path, encoding="utf-8") as f:
    c = Copyright(f, strict=True)
problems = []
if "No licence has been given for Ambrel Codex" not in (c.header.comment or ""):
    problems.append("the header does not say that no licence has been given for Ambrel Codex")
grants = {
    "Expat": "Permission is hereby granted, free of charge, to any person obtaining a copy",
    "MIT": "Permission is hereby granted, free of charge, to any person obtaining a copy",
    "0BSD": "Permission to use, copy, modify, and/or distribute this software for any purpose",
    "BSL-1.0": "Permission is hereby granted, free of charge, to any person or organization",
}
# The header-only C++ libraries compiled into the program, as Debian installs them.
compiled_in = {"/usr/include/nlohmann/*": "Expat", "/usr/include/boost/*": "BSL-1.0"}
standalone = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
for name, text in standalone.items():
    if not text.strip():
        problems.append(f"the stand-alone License paragraph {name} has no text")
held = {}
for p in c.all_files_paragraphs():
    for pattern in p.files:
        held[pattern] = p
    where, name = " ".join(p.files), p.license.synopsis
    text = p.license.text.strip() or standalone.get(name, "").strip()
    if not text:
        problems.append(f"{where} names the licence {name} and gives no text for it")
    elif name not in grants:
        problems.append(f"{where}: the licence {name} is not one whose text this test knows")
    elif grants[name] not in " ".join(text.split()):
        problems.append(f"{where}: the text given for {name} is not that licence's: {' '.join(text.split())[:160]}")
for pattern, name in compiled_in.items():
    p = held.get(pattern)
    if p is None:
        problems.append(f"no paragraph for {pattern}, compiled into the program")
    elif p.license.synopsis != name:
        problems.append(f"{pattern} is under {name}, not {p.license.synopsis}")
for pkg in wanted:
    p = held.get(f"ui/node_modules/{pkg}/*")
    if p is None:
        problems.append(f"no paragraph for {pkg}")
    elif "Permission is hereby granted" not in p.license.text:
        problems.append(f"{pkg}'s paragraph lacks its licence's text: {p.license.synopsis}")
print(f"{len(held)} paragraphs: " + ", ".join(sorted(held)))
if problems:
    print("\n".join(problems))
    sys.exit(1)
PY
  ); then
    echo "copyright: $out"
  else
    fail "$f: $out"
  fi
}

# The Debian packages that own the shared libraries found at PATHS, one "PATH PACKAGE" a line
# (merged /usr: a library may be registered under the other spelling of its folder, or
# under the name its link points to). One dpkg-query for all of them: each call reads the
# whole database.
owners_of() {  # PATH...
  local p alt real
  declare -A spelling=()
  for p in "$@"; do
    case "$p" in /usr/*) alt=${p#/usr} ;; *) alt=/usr$p ;; esac
    real=$(readlink -f "$p")
    spelling[$p]=$p spelling[$alt]=$p spelling[$real]=$p
  done
  dpkg-query -S "${!spelling[@]}" 2>/dev/null | while IFS= read -r line; do
    # "pkg1, pkg2: /path" (an architecture may follow a package's name after ":")
    local owner=${line%%: /*} path=/${line#*: /}
    owner=${owner%%,*}
    owner=${owner%%:*}
    [ -n "${spelling[$path]:-}" ] && echo "${spelling[$path]} $owner"
  done | LC_ALL=C sort -u -k1,1
}

# The faces the page is laid out with come with the package: with only the fonts of the
# packages that Depends names, fontconfig finds the Chinese face that the page's style
# sheet names and, for the Latin faces that its labels name, Liberation Sans, metric-
# compatible with them (the same widths, so labels wrap and fit as designed); and Chinese
# text in any face gets the CJK face.
check_fonts() {  # DEPENDS-NAMES, one a line
  local pkg f conf faces face want got
  mkdir -p "$tmp/fonts" "$tmp/fontconfig"
  while read -r pkg; do
    [ -n "$pkg" ] || continue
    dpkg-query -L "$pkg" 2>/dev/null | grep -E '\.(ttf|otf|ttc)$' | while read -r f; do
      [ -f "$f" ] && ln -sf "$f" "$tmp/fonts/"
    done
  done <<<"$1"
  echo "fonts of Depends: $(ls "$tmp/fonts" | tr '\n' ' ')"
  conf=$tmp/fontconfig/fonts.conf
  cat >"$conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$tmp/fonts</dir>
  <cachedir>$tmp/fontconfig/cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
XML
  faces=(
    "Noto Sans CJK SC=Noto Sans CJK SC"
    "Arial=Liberation Sans"
    "Helvetica=Liberation Sans"
    ":lang=zh-cn=Noto Sans CJK SC"
  )
  for face in "${faces[@]}"; do
    want=${face##*=}
    face=${face%=*}
    got=$(HOME=$tmp XDG_CONFIG_HOME=$tmp/fontconfig FONTCONFIG_FILE=$conf fc-match -f '%{family[0]}' "$face" 2>&1)
    [ "$got" = "$want" ] || fail "with the fonts of Depends alone, fontconfig gives \"$got\" for \"$face\", not $want"
  done
}

# The program's bytes do not depend on the folders it is built in: nothing the build made
# names the source folder or the build folder (the unstripped program, with its debug
# information, and every file of the package), and translation units compiled again from a
# copy of the sources in another folder, into a build folder of another name, with the
# build's own commands, give the same objects: one from the build folder (generated), one
# from the sources. (Building the whole program a second time would take minutes.)
check_build_folders() {  # ROOT: the unpacked package
  local root=$1 f out elsewhere=$tmp/elsewhere
  for f in "$build/$name" $(find "$root" -type f); do
    out=$(grep -c -a -F -e "$source" -e "$build" "$f")
    [ "$out" = 0 ] || fail "$f names the source folder $source or the build folder $build ($out times)"
  done
  mkdir -p "$elsewhere/checkout" "$elsewhere/made-here"
  cp -R "$source/src" "$source/config" "$elsewhere/checkout/" &&
    cp -R "$build/generated" "$elsewhere/made-here/" || { fail "copying the sources to $elsewhere"; return; }
  if ! out=$(/usr/bin/python3 - "$build" "$source" "$elsewhere/made-here" "$elsewhere/checkout" 2>&1 <<'PY'
import filecmp, json, os, re, shlex, subprocess, sys
build, source, build2, source2 = sys.argv[1:5]
units = ("/generated/window_icon.cpp", "/src/common/text.cpp")
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = [e for e in json.load(f) if e["file"].endswith(units) and "/tests/" not in e["file"]]
if len(entries) != len(units):
    sys.exit(f"compile_commands.json has {len(entries)} of the units {units}")
# Both folders' names replaced in one pass, the longer first (the build folder may be in the
# source folder, and this copy is in the build folder).
moved = {build: build2, source: source2}
pattern = re.compile("|".join(re.escape(p) for p in sorted(moved, key=len, reverse=True)))
problems = []
for e in entries:
    args = [pattern.sub(lambda m: moved[m.group(0)], a) for a in shlex.split(e["command"])]
    obj = args[args.index("-o") + 1]
    os.makedirs(os.path.join(build2, os.path.dirname(obj)), exist_ok=True)
    run = subprocess.run(args, cwd=pattern.sub(lambda m: moved[m.group(0)], e["directory"]),
                         capture_output=True, text=True)
    if run.returncode != 0:
        problems.append(f"compiling {e['file']} in {build2} failed: {run.stderr[-2000:]}")
    elif not filecmp.cmp(os.path.join(build, obj), os.path.join(build2, obj), shallow=False):
        problems.append(f"{obj} compiled from {source2} in {build2} differs from the build's")
    else:
        print(f"{obj}: the same from {source2} in {build2}")
if problems:
    sys.exit("\n".join(problems))
PY
  ); then
    fail "$out"
  else
    echo "$out"
  fi
}

case "$mode" in
install)
  out=$(DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr --strip 2>&1) ||
    fail "cmake --install: $out"
  check_layout "$tmp/root"
  # The package holds the same manual page: these are checked on the install alone.
  check_unbroken_names "$tmp/root/usr/share/man/man1/$name.1.gz"
  check_keyring_commands "$tmp/root/usr/share/man/man1/$name.1.gz"
  ;;
deb)
  arch=$(dpkg --print-architecture)
  [ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: no $build/CPackConfig.cmake"; exit 1; }
  # Into a folder of its own, never the build folder where scripts/package puts its .deb.
  # A SOURCE_DATE_EPOCH from outside is dropped, so that the package's times are its own.
  # Built under a umask that takes every permission from the group and others, and again
  # (below) under one that gives the group write permission: the modes in the package are
  # its own.
  out=$(umask 077 && env -u SOURCE_DATE_EPOCH cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" 2>&1) ||
    { echo "FAIL: cpack: $out"; exit 1; }
  built=$(date +%s)
  debs=$(cd "$tmp/out" && ls -- *.deb 2>/dev/null)
  [ "$debs" = "${name}_${version}_${arch}.deb" ] ||
    { echo "FAIL: cpack made \"$debs\", expected ${name}_${version}_${arch}.deb; cpack said: $out"; exit 1; }
  deb=$tmp/out/$debs

  for field in Package:$name Version:$version Architecture:$arch; do
    out=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$out" = "${field#*:}" ] || fail "${field%%:*} is \"$out\", expected \"${field#*:}\""
  done
  for field in Maintainer Description Section; do
    out=$(dpkg-deb -f "$deb" "$field")
    [ -n "$out" ] || fail "the package has no $field"
  done
  dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x $deb"
  # The changelog's latest entry is this version's.
  zcat "$tmp/root/usr/share/doc/$name/changelog.gz" >"$tmp/changelog" 2>/dev/null
  out=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)
  [ "$out" = "$version" ] || fail "the changelog's latest entry is for \"$out\", not $version"

  # A key is saved with the desktop's Secret Service (org.freedesktop.secrets on the session
  # bus), which nothing that Depends names provides and for which Debian 12 has no virtual
  # package: Recommends names a package that provides it (a D-Bus service file of that name
  # among the package's files, as installed here), and the description says that saving a
  # key needs one, naming that package.
  recommends=$(dpkg-deb -f "$deb" Recommends)
  echo "Recommends: $recommends"
  provider=
  for pkg in $(sed 's/([^)]*)//g' <<<"$recommends" | tr ',|' '  '); do
    while read -r f; do
      grep -qsx 'Name=org.freedesktop.secrets' "$f" && provider=$pkg
    done < <(dpkg-query -L "$pkg" 2>/dev/null | grep '/dbus-1/services/[^/]*\.service$')
  done
  [ -n "$provider" ] ||
    fail "no package that Recommends names (\"$recommends\") provides the Secret Service (a D-Bus service file for org.freedesktop.secrets)"
  description=$(dpkg-deb -f "$deb" Description | tr -s ' \n' '  ')
  [[ "$description" == *"API key"*"Secret Service"* && "$description" == *"${provider:-gnome-keyring}"* ]] ||
    fail "the description does not say that saving an API key needs a Secret Service such as ${provider:-gnome-keyring}: $description"

  # The package is reproducible: a second build, started in a later second than the first
  # ended and under another umask, gives the same bytes, and every time in it (each ar
  # member's, each file's in control.tar and data.tar) is the date of the changelog's latest
  # entry.
  epoch=$(dpkg-parsechangelog -l "$tmp/changelog" -S Timestamp 2>&1)
  while [ "$(date +%s)" -le "$built" ]; do sleep 0.2; done
  if out=$(umask 002 && env -u SOURCE_DATE_EPOCH cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/again" 2>&1); then
    out=$(cmp -- "$deb" "$tmp/again/$debs" 2>&1) || fail "a second build of the package differs: $out"
  else
    fail "cpack, a second time: $out"
  fi
  if ! out=$(/usr/bin/python3 - "$deb" "$epoch" 2>&1 <<'PY'
import io, sys, tarfile
path, want = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    data = f.read()
if data[:8] != b"!<arch>\n":
    sys.exit(f"{path} is not an ar archive")
wrong, pos = [], 8
while pos + 60 <= len(data):
    head = data[pos:pos + 60]
    name, mtime, size = head[:16].decode().strip().rstrip("/"), int(head[16:28]), int(head[48:58])
    if mtime != want:
        wrong.append(f"{name} {mtime}")
    if head[40:48].decode().strip() != "100644":
        sys.exit(f"the archive member {name} has the mode {head[40:48].decode().strip()}, not 100644")
    if name.startswith(("control.tar", "data.tar")):
        with tarfile.open(fileobj=io.BytesIO(data[pos + 60:pos + 60 + size]), mode="r:*") as tar:
            wrong += [f"{name}:{m.name} {m.mtime}" for m in tar if m.mtime != want]
    pos += 60 + size + size % 2
if wrong:
    sys.exit(f"{len(wrong)} times are not the changelog's {want}: " + ", ".join(wrong[:5]))
PY
  ); then
    fail "$out"
  fi

  # Every shared library the packaged program links (its NEEDED entries, resolved as the
  # loader resolves them here) is owned by a package that Depends names.
  prog=$tmp/root/usr/bin/$name
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # The names alone: versions dropped, alternatives (a | b) each on a line of its own.
  depends_names=$(sed 's/([^)]*)//g' <<<"$depends" | tr ',|' '\n\n' | tr -d ' ')
  needed=$(objdump -p "$prog" | awk '$1 == "NEEDED" { print $2 }')
  [ -n "$needed" ] || fail "objdump found no shared library in $prog"
  resolved=$(ldd "$prog")
  paths=()
  for so in $needed; do
    path=$(awk -v so="$so" '$1 == so && $2 == "=>" { print $3 }' <<<"$resolved")
    [ -n "$path" ] || { fail "ldd does not resolve $so: $resolved"; continue; }
    paths+=("$path")
  done
  owners=$(owners_of "${paths[@]}")
  linked_packages=
  for path in "${paths[@]}"; do
    pkg=$(awk -v p="$path" '$1 == p { print $2 }' <<<"$owners")
    [ -n "$pkg" ] || { fail "no Debian package owns $path"; continue; }
    echo "$path in $pkg"
    linked_packages+="$pkg "
    grep -qxF -- "$pkg" <<<"$depends_names" || fail "Depends lacks $pkg, the package of $path"
  done
  # HTTPS checks servers against the system's CA certificates, which the TLS library only
  # recommends (libcurl: ca-certificates): an install without recommended packages would
  # fail every download, so Depends names what a linked library recommends for that.
  grep -qxF ca-certificates <<<"$depends_names" || fail "Depends lacks ca-certificates: $depends"
  for pkg in $(tr ' ' '\n' <<<"$linked_packages" | LC_ALL=C sort -u); do
    recommended=$(dpkg-query -W -f '${Recommends}' "$pkg" 2>/dev/null | sed 's/([^)]*)//g' | tr ',|' '\n\n' | tr -d ' ')
    if grep -qxF ca-certificates <<<"$recommended" && ! grep -qxF ca-certificates <<<"$depends_names"; then
      fail "$pkg, linked, recommends ca-certificates, which Depends does not name"
    fi
  done

  check_fonts "$depends_names"

  check_build_folders "$tmp/root"

  # The packaged program carries Debian's hardening: hardening-check finds it built as PIE,
  # with the stack protector, fortified functions, read-only relocations and immediate
  # binding, and with control-flow protection where dpkg-buildflags asks for it (Debian
  # 12's does not).
  hardening_opts=()
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS | grep -q -- -fcf-protection ||
    hardening_opts+=(--nocfprotection)
  if out=$(hardening-check "${hardening_opts[@]}" "$prog" 2>&1); then
    echo "$out"
  else
    fail "hardening-check: $out"
  fi

  # lintian, every tag shown (pedantic, info, experimental), finds no error and no warning
  # but the two that say the maintainer has no address, none having been given: in the
  # Maintainer field (malformed-contact) and in the changelog's trailer, which Debian's
  # format gives an address in <> (bogus-mail-host-in-debian-changelog). lintian does not
  # remove every temporary file it makes (mldbm-elf-*), so it makes them in this run's own
  # folder: nothing new is left in the one this run was given.
  ls -A "$outer_tmp" | LC_ALL=C sort >"$tmp/outer-before"
  mkdir "$tmp/lintian"
  if out=$(TMPDIR=$tmp/lintian lintian --fail-on none --pedantic --display-info --display-experimental --tag-display-limit 0 "$deb" 2>&1); then
    echo "lintian: ${out:-nothing to report}"
    while read -r kind _ tag rest; do
      case "$kind" in E: | W:) ;; *) continue ;; esac
      case "$tag" in
        malformed-contact | bogus-mail-host-in-debian-changelog) ;;
        *) fail "lintian: $kind $tag $rest" ;;
      esac
    done <<<"$out"
  else
    fail "lintian did not run: $out"
  fi
  out=$(ls -A "$outer_tmp" | LC_ALL=C sort | comm -13 "$tmp/outer-before" -)
  [ -z "$out" ] || fail "lintian left in $outer_tmp: $(tr '\n' ' ' <<<"$out")"

  # Every folder in the package is drwxr-xr-x, every file -rw-r--r-- but the program
  # (-rwxr-xr-x), all owned by root, whatever the umask of the build.
  out=$(dpkg-deb -c "$deb" | awk '
    $1 ~ /^d/ && $1 != "drwxr-xr-x" || $1 ~ /^-/ && $1 != ($6 == "./usr/bin/'"$name"'" ? "-rwxr-xr-x" : "-rw-r--r--") ||
      $2 != "root/root" { print $1, $2, $6 }')
  [ -z "$out" ] || fail "modes or owners in the package (built under umask 077):
$out"
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
  want=$(expected_files | LC_ALL=C sort)
  [ "$listed" = "$want" ] || fail "dpkg-deb -c lists:
$listed
expected:
$want"
  check_layout "$tmp/root"
  ;;
version)
  # The version has one source, the changelog's latest entry: a copy of the sources with
  # entries added (the build's own front-end packages linked in) is configured, then a
  # further entry is added and only the build is run, which configures again by itself.
  # The package's version (its file name), the program's version text, the manual page's
  # version and date (the entry's, in UTC) and the page's APP_VERSION all follow; a
  # version that is not MAJOR.MINOR.PATCH fails the build, saying so.
  copy=$tmp/checkout
  mkdir -p "$copy"
  (cd "$source" && tar -c --exclude=./build --exclude=./.git --exclude=./.tools --exclude=node_modules .) |
    tar -x -C "$copy" || { echo "FAIL: copying the sources"; exit 1; }
  ln -s "$source/ui/node_modules" "$copy/ui/node_modules"
  [ ! -d "$source/.tools" ] || ln -s "$source/.tools" "$copy/.tools"
  add_entry() {  # VERSION DATE
    { printf '%s (%s) unstable; urgency=medium\n\n  * A release.\n\n -- Tessaly <>  %s\n\n' "$name" "$1" "$2"
      cat "$copy/packaging/changelog"; } >"$tmp/changelog.new" && mv "$tmp/changelog.new" "$copy/packaging/changelog"
  }
  add_entry 9.8.6 "Mon, 01 Jan 2029 12:00:00 +0000"
  out=$(cmake -S "$copy" -B "$copy/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1) ||
    { echo "FAIL: configuring the copy: $out"; exit 1; }
  # Half past midnight east of Greenwich is the evening before in UTC.
  add_entry 9.8.7 "Sat, 02 Mar 2030 00:30:00 +0100"
  out=$(cmake --build "$copy/build" --target ambrel_packaging_docs ambrel_ui_dist 2>&1) ||
    { echo "FAIL: building the copy: $out"; exit 1; }
  got=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$copy/build/CPackConfig.cmake")
  [ "$got" = 9.8.7 ] || fail "the package's version is \"$got\", not the changelog's 9.8.7"
  got=$(sed -n 's/.*kVersionText = "\(.*\)";.*/\1/p' "$copy/build/generated/config/version.hpp")
  [ "$got" = 9.8.7 ] || fail "the program's version text is \"$got\", not the changelog's 9.8.7"
  got=$(zcat "$copy/build/packaging/$name.1.gz" | sed -n '/^\.TH /p')
  [ "$got" = '.TH AMBREL-CODEX 1 2030-03-01 "Ambrel Codex 9.8.7" "User Commands"' ] ||
    fail "the manual page's title line is \"$got\", not the changelog's version 9.8.7 and date 2030-03-01"
  got=$(grep -o '当前版本 <!-- -->[^<]*' "$copy/build/ui-dist/index.html")
  [ "$got" = '当前版本 <!-- -->9.8.7' ] || fail "the page shows \"$got\", not the changelog's version 9.8.7"
  grep -qF '"9.8.7"' "$copy/build/ui-dist/assets/"*.js || fail "the page's script does not hold the version 9.8.7"
  add_entry 1.0~rc1 "Sun, 03 Mar 2030 00:00:00 +0000"
  if out=$(cmake --build "$copy/build" --target ambrel_packaging_docs 2>&1); then
    fail "the build took the version 1.0~rc1: $out"
  elif [[ "$(tr -s ' \n' '  ' <<<"$out")" != *'is for version "1.0~rc1": the program'"'"'s version is MAJOR.MINOR.PATCH'* ]]; then
    fail "the build failed on the version 1.0~rc1 without saying why: $out"
  fi
  ;;
*)
  echo "usage: check_package.sh install|deb|version BUILD-DIR VERSION" >&2
  exit 2
  ;;
esac
exit $status
