# Types LINE and a tab into an interactive zsh whose completion functions
# come from COMPLETION_DIR, then a carriage return, and prints every match
# the completion offered, one a line, then "RAN<the arguments>" of the
# command line the tab left, which a function named corvane records instead
# of running anything.
#
#   zsh -f complete.zsh COMPLETION_DIR WORK_DIR LINE
#
# WORK_DIR is the shell's working folder (for file names); the wait for the
# line to run is bounded (10 s), after which it fails.
zmodload zsh/zpty || exit 77
zmodload zsh/zselect
dir=$1 work=$2 line=$3
out=$work/.zsh-completions
: >$out

zpty -b shell zsh -f -i
{
  zpty -w shell "cd ${(q)work}; PS1=''; unsetopt beep; fpath=(${(q)dir} \$fpath)"
  zpty -w shell 'autoload -Uz compinit && compinit -u -D'
  # Every match offered, as compadd is asked to add it; a call that only
  # computes matches (-O, -A, -D) is passed on untouched.
  zpty -w shell "compadd() { local -a m; if [[ \" \$* \" != *' -'[OAD]' '* ]]; then
    builtin compadd -O m \"\$@\"; print -rl -- \$m >>${(q)out}; fi; builtin compadd \"\$@\"; }"
  zpty -w shell "corvane() { print -r -- \"RAN<\$*>\" >>${(q)out}; exit }"
  zpty -w -n shell "$line"$'\t'
  zpty -w -n shell $'\r'
  for _ in {1..200}; do
    grep -q '^RAN<' $out && break
    # The terminal's output is drained so that the shell never blocks on it.
    while zpty -r -t shell _; do :; done
    zselect -t 5
  done
} always {
  zpty -d shell
}
cat $out
grep -q '^RAN<' $out || { print -u2 "zsh never ran the line: $line"; exit 1; }
