# Sourced by the scripts that build Debian source packages for another target.
#   need_deb_src LABEL PACKAGE...
# returns at once when apt knows the source of every package named; otherwise,
# as root, adds source entries for the archives apt already uses (the same URIs,
# suites, components and options, of type deb-src, in
# /etc/apt/sources.list.d/qkd-src.{sources,list}; no archive is named here) and
# updates the package lists. Without root it says so and fails.

derive_deb_src() {
  local prefix=$1 f
  local deb822=() oneline=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [[ $(basename "$f") != qkd-* ]] && deb822+=("$f")
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [[ $(basename "$f") != qkd-* ]] && oneline+=("$f")
  done
  if [ ${#deb822[@]} -gt 0 ]; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, line, "\n"); binary = 0; out = ""
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^[Tt]ypes:/) {
            if (line[i] ~ /(^|[ \t:])deb([ \t]|$)/) binary = 1
            line[i] = "Types: deb-src"
          }
          if (line[i] !~ /^#/) out = out line[i] "\n"
        }
        if (binary && $0 !~ /^[Ee]nabled:[ \t]*no/) printf "%s\n", out
      }' "${deb822[@]}" >"$prefix.sources"
    [ -s "$prefix.sources" ] || rm -f "$prefix.sources"
  fi
  if [ ${#oneline[@]} -gt 0 ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "${oneline[@]}" >"$prefix.list"
    [ -s "$prefix.list" ] || rm -f "$prefix.list"
  fi
}

need_deb_src() {
  local label=$1 p missing=()
  shift
  for p in "$@"; do
    apt-cache showsrc "$p" 2>/dev/null | grep -q "^Package: $p\$" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$label: apt knows no source of ${missing[*]} (deb-src); run as root to add Debian's" >&2
    return 1
  fi
  echo "$label: adding deb-src entries beside the machine's apt sources"
  derive_deb_src /etc/apt/sources.list.d/qkd-src
  apt-get update -qq
}
