# shellcheck shell=bash
# Sourced by the scripts that run the line check as a customer would: the
# customer answers N once the repeat prompt shows in the console copy.

# answer_at_prompt CONSOLE SECONDS: waits at most SECONDS for the prompt in
# the file CONSOLE, then prints the answer for the program's standard input.
answer_at_prompt() {
  local console=$1 tenths=$(($2 * 10))
  for _ in $(seq "$tenths"); do
    grep -q "Press Y to test again, N to exit." "$console" 2>/dev/null && break
    sleep 0.1
  done
  printf 'N'
}
