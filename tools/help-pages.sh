#!/bin/sh
# Writes tovin-manifest's man page and its bash completion from the built tool's own help,
# so that neither can say less than the help does (or more: the help is written from each
# command's table of options).
#   tools/help-pages.sh TOOL MAN_PAGE COMPLETION VERSION
set -eu
tool=$1 man=$2 completion=$3 version=$4

# The commands, as the tool's help lists them (two blanks, then the name).
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p' | uniq)

# Help text as roff: shown as written, backslashes and leading dots or quotes escaped.
roff() {
  printf '.nf\n'
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
}

{
  printf '.TH TOVIN-MANIFEST 1 "" "tovin-manifest %s" "User Commands"\n' "$version"
  printf '.SH NAME\ntovin-manifest \\- make, check, sign and publish the Tovin launcher'"'"'s manifest\n'
  printf '.SH SYNOPSIS\n'
  "$tool" --help | sed -n '1s/^Usage: //p' | roff
  printf '.SH DESCRIPTION\n'
  "$tool" --help | sed '1d' | roff
  printf '.SH COMMANDS\n'
  for command in $commands; do
    [ "$command" = help ] && continue
    printf '.SS %s\n' "$command"
    "$tool" help "$command" | roff
  done
  printf '.SH SEE ALSO\ndocs/publishing.md, docs/chunk-store.md in the Tovin sources.\n'
} >"$man.new"
mv "$man.new" "$man"

# Each command's options: the lines of its help that begin with two blanks and a dash.
options_of() {
  "$tool" help "$1" | sed -n 's/^  \(-[-a-zA-Z0-9]*\).*/\1/p' | sort -u | tr '\n' ' '
}

commands_line=$(printf '%s\n' "$commands" | tr '\n' ' ' | sed 's/ $//')
{
  printf '# bash completion for tovin-manifest, written from its help by tools/help-pages.sh.\n'
  cat <<'HEAD'
_tovin_manifest() {
  local cur=${COMP_WORDS[COMP_CWORD]} command=${COMP_WORDS[1]:-} options
  if [ "$COMP_CWORD" -eq 1 ]; then
HEAD
  # shellcheck disable=SC2016 # the completion's own variables, expanded when it runs
  printf '    COMPREPLY=($(compgen -W "%s --help --version" -- "$cur"))\n' "$commands_line"
  cat <<'MIDDLE'
    return
  fi
  case $command in
MIDDLE
  for command in $commands; do
    if [ "$command" = help ]; then
      printf '    help) options="%s" ;;\n' "$(printf '%s' "$commands_line" | sed 's/ *help//')"
    else
      printf '    %s) options="%s--help" ;;\n' "$command" "$(options_of "$command")"
    fi
  done
  cat <<'TAIL'
    *) return ;;
  esac
  if [ "$command" = help ] || [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _tovin_manifest tovin-manifest
TAIL
} >"$completion.new"
mv "$completion.new" "$completion"
