#!/usr/bin/env bash
# scripts/version.sh on small trees of its own:
#   version_test.sh order      two commits of one day get two versions that
#                              sort in commit order, after the release;
#                              the same commit gets the same version again
#   version_test.sh release    a commit tagged with its release is that release
#   version_test.sh tarball    a tree without git: .tarball-version, else the
#                              changelog's release; damaged files are refused
#   version_test.sh stamp      --stamp gives a copy the snapshot's changelog
#                              entry, which dpkg reads back as the version
#   version_test.sh build VERSION TOOL MANUAL PC
#                              the built tool, manual page and pkg-config
#                              file show the version the build was given
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
case_name=${1:?usage: version_test.sh CASE}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with the script and a changelog whose release is 1.2.0.
make_tree() {
  local tree=$1
  mkdir -p "$tree/scripts" "$tree/debian"
  cp "$source_dir/scripts/version.sh" "$tree/scripts/"
  printf 'vimumngdaemon (1.2.0) unstable; urgency=medium\n\n  * A release.\n\n -- A <a@example.org>  Fri, 01 Jan 2027 00:00:00 +0000\n' \
    >"$tree/debian/changelog"
}
# A commit at the committer date given ("@SECONDS +ZONE").
commit_at() {
  local tree=$1 when=$2
  date +%s%N >>"$tree/file"
  git -C "$tree" add -A
  GIT_COMMITTER_DATE=$when GIT_AUTHOR_DATE=$when git -C "$tree" -c user.name=t -c user.email=t@example.org \
    commit -qm change
}
make_repo() {
  make_tree "$1"
  git -C "$1" init -q
}
version_of() { sh "$1/scripts/version.sh"; }
expect_order() {
  dpkg --compare-versions "$1" lt "$2" || fail "'$1' does not sort before '$2'"
}

case $case_name in
order)
  command -v git >/dev/null && command -v dpkg >/dev/null || { echo "needs git and dpkg"; exit 77; }
  make_repo "$work/tree"
  # Two commits five minutes apart on one day, the second in another zone;
  # the later one's hash may well sort first.
  commit_at "$work/tree" "@1798761600 +0900"
  first=$(version_of "$work/tree")
  commit_at "$work/tree" "@1798761900 -0500"
  second=$(version_of "$work/tree")
  hash=$(git -C "$work/tree" rev-parse --short=7 HEAD)
  [ "$second" = "1.2.0+git20270101.000500.$hash" ] || fail "the second commit's version is '$second'"
  expect_order 1.2.0 "$first"
  expect_order "$first" "$second"
  # pkg-config compares versions too (the .pc file carries this one).
  [ "$(version_of "$work/tree")" = "$second" ] || fail "a second build of one commit got another version"
  # A tree inside another git repository takes no version from that one.
  make_tree "$work/tree/sub"
  [ "$(version_of "$work/tree/sub")" = 1.2.0 ] || fail "a tree inside a repository took its commit: $(version_of "$work/tree/sub")"
  ;;
release)
  command -v git >/dev/null || { echo "needs git"; exit 77; }
  make_repo "$work/tree"
  commit_at "$work/tree" "@1798761600 +0000"
  git -C "$work/tree" tag v1.1.0
  [ "$(version_of "$work/tree")" != 1.1.0 ] || fail "a tag of another release was taken as this one"
  git -C "$work/tree" tag v1.2.0
  [ "$(version_of "$work/tree")" = 1.2.0 ] || fail "the tagged release is '$(version_of "$work/tree")'"
  commit_at "$work/tree" "@1798761700 +0000"
  case $(version_of "$work/tree") in 1.2.0+git20270101.000140.*) ;; *) fail "after the release: $(version_of "$work/tree")" ;; esac
  ;;
tarball)
  make_tree "$work/tree"
  [ "$(version_of "$work/tree")" = 1.2.0 ] || fail "without git: '$(version_of "$work/tree")', not the changelog's 1.2.0"
  echo 1.2.0+git20270101.000500.abcdef0 >"$work/tree/.tarball-version"
  [ "$(version_of "$work/tree")" = 1.2.0+git20270101.000500.abcdef0 ] || fail ".tarball-version was not taken"
  # What a file says is checked before it is used.
  for bad in '1.0 $(id)' '-1' "$(head -c 200 /dev/zero | tr '\0' 1)"; do
    printf '%s\n' "$bad" >"$work/tree/.tarball-version"
    if out=$(version_of "$work/tree" 2>&1); then fail "'$bad' was taken as a version: $out"; fi
    grep -q "is no version" <<<"$out" || fail "the refusal of '$bad' says: $out"
  done
  rm "$work/tree/.tarball-version" "$work/tree/debian/changelog"
  if out=$(version_of "$work/tree" 2>&1); then fail "a tree without any version gave '$out'"; fi
  grep -q "the version is unknown" <<<"$out" || fail "the refusal says: $out"
  ;;
stamp)
  command -v git >/dev/null && command -v dpkg-parsechangelog >/dev/null || { echo "needs git and dpkg-dev"; exit 77; }
  make_repo "$work/tree"
  commit_at "$work/tree" "@1798761600 +0000"
  version=$(version_of "$work/tree")
  make_tree "$work/copy"
  rm "$work/copy/scripts/version.sh"
  [ "$(sh "$work/tree/scripts/version.sh" --stamp "$work/copy")" = "$version" ] || fail "--stamp printed another version"
  [ "$(dpkg-parsechangelog -l "$work/copy/debian/changelog" -S Version)" = "$version" ] ||
    fail "the copy's changelog is at $(dpkg-parsechangelog -l "$work/copy/debian/changelog" -S Version)"
  [ "$(dpkg-parsechangelog -l "$work/copy/debian/changelog" -S Date)" = "Fri, 01 Jan 2027 00:00:00 +0000" ] ||
    fail "the snapshot entry is not dated by its commit"
  [ "$(cat "$work/copy/.tarball-version")" = "$version" ] || fail "the copy's .tarball-version"
  # A second stamp adds no second entry.
  sh "$work/tree/scripts/version.sh" --stamp "$work/copy" >/dev/null
  [ "$(grep -c '^vimumngdaemon (' "$work/copy/debian/changelog")" = 2 ] || fail "a second stamp added another entry"
  ;;
build)
  version=${2:?} tool=${3:?} manual=${4:?} pc=${5:?}
  [ "$("$tool" --version)" = "vimumngctl (vimumngdaemon) $version" ] || fail "the tool says '$("$tool" --version)', the build is $version"
  head -n 1 "$manual" | grep -qF "\"vimumngdaemon $version\"" || fail "the manual's header is '$(head -n 1 "$manual")', the build is $version"
  grep -qxF "Version: $version" "$pc" || fail "the pkg-config file says '$(grep '^Version:' "$pc")', the build is $version"
  ;;
*) fail "no case '$case_name'" ;;
esac
echo "passed: $case_name"
