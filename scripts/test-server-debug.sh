#!/usr/bin/env bash
# Builds the operator's test server and its tests as a Debug build
# (assertions on, Boost's own among them) into build-debug/ and runs them:
# a request that trips an assertion is a defect in every build type.
#
#   bash scripts/test-server-debug.sh            # build, then the tests
#   bash scripts/test-server-debug.sh -V         # extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${LINECHECK_DEBUG_BUILD:-build-debug}
jobs=${LINECHECK_BUILD_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLINECHECK_WARNINGS_AS_ERRORS=ON \
  -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON >/dev/null
cmake --build "$build_dir" -j"$jobs" --target linecheck-test-server test_server_rules_test \
  test_server_process_test stream_records_process_test
ctest --test-dir "$build_dir" --output-on-failure --timeout 900 \
  -R '^(TestServerProcess|AnswerBytes|ServerSettings|SenderSchedule|ConnectionTable|RequestRateLimit|AnswerRequest|StreamRecordsProcess|StreamRecordStoreTest|SenderReport|StreamRecordLine|StreamsQuery)\.' "$@"
