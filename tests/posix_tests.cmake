# Tests of the POSIX backend on real pseudo-terminals and pipes, the real
# programs against the reference servers, their faults and hostile peers.

# Debian's python3 first: a version manager's shim in PATH adds a second
# to every server start.
find_program(LINECHECK_PYTHON3 python3 HINTS /usr/bin REQUIRED)

# The Windows build the Wine end-to-end tests run.
set(LINECHECK_WINDOWS_BUILD_DIR "${PROJECT_SOURCE_DIR}/build-win" CACHE PATH
    "Windows build whose programs the Wine end-to-end test runs")
# Set-up the Wine tests need: the Windows bundle a customer downloads (with
# the Windows iperf and wget built from Debian's source packages; made in
# the checkout's build-package/, so every native build tree shares it), and
# a Wine prefix each test copies.
set(LINECHECK_WINDOWS_BUNDLE_DIR "${PROJECT_SOURCE_DIR}/build-package/bundle")
set(LINECHECK_WINDOWS_BUNDLE
    "${LINECHECK_WINDOWS_BUNDLE_DIR}/linecheck-${PROJECT_VERSION}-windows-x64.zip")
set(LINECHECK_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template-prefix")

# The test-support library (tests/README.md lists what each part is for):
# the program runner, the program tree, console text, leftovers, a client
# from a loopback address of the test's choice, the
# scripted test server, the results service, the Wine tests' fixture, the
# virtual screen and the Windows bundle folder; files.h, timings.h,
# wait_until.h and scratch_directory.h are header-only.
add_library(linecheck_test_support STATIC
  support/build_paths_posix.cc
  support/console_text.cc
  support/leftovers_posix.cc
  support/loopback_client_posix.cc
  support/program_runner_posix.cc
  support/program_tree_posix.cc
  support/operator_server_posix.cc
  support/reference_server_posix.cc
  support/results_server_posix.cc
  support/virtual_screen_posix.cc
  support/windows_bundle_posix.cc
  support/wine_line_fixture_posix.cc)
linecheck_test_code(linecheck_test_support)
target_include_directories(linecheck_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(linecheck_test_support PUBLIC linecheck_common GTest::gtest util)
# The paths of this build and checkout go into one small file, so that every
# other test object is the same in any checkout (a compiler cache shares it).
set(build_paths
  LINECHECK_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
  LINECHECK_PYTHON="${LINECHECK_PYTHON3}"
  LC_LINECHECK_PATH="$<TARGET_FILE:Linecheck>"
  LC_BENCHRELAY_PATH="$<TARGET_FILE:Benchrelay>"
  LC_TEST_SERVER_PATH="$<TARGET_FILE:linecheck-test-server>"
  LC_TESTS_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  LINECHECK_WINDOWS_BUILD_DIR="${LINECHECK_WINDOWS_BUILD_DIR}"
  LINECHECK_WINDOWS_BUNDLE="${LINECHECK_WINDOWS_BUNDLE}"
  LINECHECK_WINE_TEMPLATE="${LINECHECK_WINE_TEMPLATE}")
set_source_files_properties(support/build_paths_posix.cc PROPERTIES
  COMPILE_DEFINITIONS "${build_paths}")

# Stand-ins for the follow-up program: two builds of one program whose bytes
# differ, each leaving "ran-<build>" behind, so a test sees which of them ran.
foreach(identity checked swapped)
  add_executable(launch_identity_${identity} support/launch_identity_helper.cc)
  target_compile_definitions(launch_identity_${identity} PRIVATE
    LAUNCH_IDENTITY="${identity}")
endforeach()

linecheck_add_gtest(console_posix_test
  SOURCES console_posix_test.cc
  LIBS linecheck_test_support)
add_dependencies(console_posix_test console_helper)

# The HTTP requests against the reference test server on loopback. Each test
# starts its own server on a free port, and its kill triggers send no probe
# datagram (fault mode no-probe).
linecheck_add_gtest(http_test
  SOURCES http_test.cc
  LIBS linecheck_controller_core linecheck_test_support)

# Servers that never finish an answer, and a connect nobody answers.
linecheck_add_gtest(http_limits_test
  SOURCES http_limits_test.cc
  LIBS linecheck_controller_core)

# The reference server's own tests (probe stop rules, iperf start, faults).
add_test(NAME fault_test_server_py
  COMMAND ${LINECHECK_PYTHON3} -m unittest -v fault_test_server_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/support)
set_tests_properties(fault_test_server_py PROPERTIES TIMEOUT 300 COST 12
  LABELS "python;slow")

# Process control where it meets other users and odd paths; it ends
# processes by name.
linecheck_add_gtest(process_posix_test
  SOURCES process_posix_test.cc support/process_state_posix.cc
  LIBS linecheck_common linecheck_test_support
  ISOLATED)
add_dependencies(process_posix_test child_helper)

# The real programs against the reference test server on loopback.
linecheck_add_gtest(controller_run_test
  SOURCES controller_run_test.cc
  LIBS linecheck_common linecheck_test_support
  ISOLATED)
add_dependencies(controller_run_test Linecheck Benchrelay launch_identity_checked)

# The whole system on a shaped line in network namespaces (root only).
linecheck_add_gtest(line_test
  SOURCES e2e/line_test.cc
  LIBS linecheck_common linecheck_test_support
  ISOLATED
  COST 12
  LABELS root php slow)
add_dependencies(line_test Linecheck Benchrelay launch_identity_checked linecheck-test-server)

# Faults of the servers, the line, the console and the file system, and
# hostile peers: what the programs do and that they leave nothing behind.
linecheck_add_gtest(fault_matrix_test
  SOURCES fault_matrix_test.cc
  LIBS linecheck_controller_core linecheck_test_support
  ISOLATED)
add_dependencies(fault_matrix_test Linecheck Benchrelay launch_identity_checked
                 relay_fake_iperf relay_fake_wget)

linecheck_add_gtest(security_test
  SOURCES security_test.cc
  LIBS linecheck_controller_core linecheck_test_support
  ISOLATED)
add_dependencies(security_test Linecheck Benchrelay launch_identity_checked
                 launch_identity_swapped)

# A temporary directory shared with other users, and what they could
# plant under the programs' fixed file names there.
linecheck_add_gtest(shared_temp_test
  SOURCES shared_temp_test.cc
  LIBS linecheck_controller_core linecheck_relay_core linecheck_test_support)
add_dependencies(shared_temp_test launch_identity_checked)

# The console closed during the handshake polls; scripts/test-tsan.sh
# runs it again with ThreadSanitizer.
linecheck_add_gtest(hang_up_test
  SOURCES hang_up_test.cc
  LIBS linecheck_test_support
  ISOLATED)
add_dependencies(hang_up_test Linecheck Benchrelay)

# The Windows programs end to end under Wine, from the Windows bundle (the
# scripted iperf and the console reader come from the Windows build).
add_test(NAME windows_bundle_build
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package-windows.sh
                 --test-server-url http://127.0.0.1 --results-url http://127.0.0.1/raruzadizuvavavir.php
                 ${LINECHECK_WINDOWS_BUNDLE_DIR})
# As a test it keeps to the checkout: no copy in the user's cache.
set_tests_properties(windows_bundle_build PROPERTIES
  FIXTURES_SETUP "wine_e2e;windows_bundle" TIMEOUT 2400 ENVIRONMENT "LINECHECK_CACHE_DIR="
  RESOURCE_LOCK package_build LABELS "wine;package;slow")
# The bundle script's refusals and signatures; then two runs of it at two
# paths, one without a compiler cache, must give the same bytes.
add_test(NAME package_windows_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/package_windows_test.sh
                 ${LINECHECK_WINDOWS_BUNDLE})
set_tests_properties(package_windows_test PROPERTIES
  FIXTURES_REQUIRED windows_bundle TIMEOUT 900 ENVIRONMENT "LINECHECK_CACHE_DIR="
  RESOURCE_LOCK package_build LABELS package)
add_test(NAME bundle_reproducible_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/reproducible_bundle_test.sh
                 ${PROJECT_SOURCE_DIR}/build-package/third-party)
set_tests_properties(bundle_reproducible_test PROPERTIES
  FIXTURES_REQUIRED windows_bundle TIMEOUT 3600 LABELS "package;slow" COST 600
  RESOURCE_LOCK package_build)
# The import check of the bundle's programs and their cache, on small
# programs made here.
add_test(NAME built_programs_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/built_programs_test.sh)
set_tests_properties(built_programs_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS package)
# The test command stops at a failed build, and INT or TERM ends its stages.
add_test(NAME test_command_test
         COMMAND ${LINECHECK_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_command_test.py)
set_tests_properties(test_command_test PROPERTIES TIMEOUT 300 LABELS python)
add_test(NAME wine_template_prefix
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine_template_prefix.sh
                 ${LINECHECK_WINE_TEMPLATE})
set_tests_properties(wine_template_prefix PROPERTIES
  FIXTURES_SETUP wine_e2e TIMEOUT 900 LABELS "wine;slow")

# The try-it command: the bundle made for its servers, unpacked and run
# under Wine in the customer's namespace on the kernel's defaults, the stored
# test equal to the relay's log. Root only (77 otherwise), in a world of its
# own.
add_test(NAME try_bundle_test
  COMMAND sh -c "[ \"$(id -u)\" = 0 ] || { echo 'SKIPPED: needs root'; exit 77; }; exec bash \"$0\" bash \"$1\" --seconds 3"
          ${PROJECT_SOURCE_DIR}/tests/support/isolated_world.sh ${PROJECT_SOURCE_DIR}/scripts/try-bundle.sh)
set_tests_properties(try_bundle_test PROPERTIES
  FIXTURES_REQUIRED "wine_e2e;windows_bundle" RESOURCE_LOCK package_build
  ENVIRONMENT "LINECHECK_CACHE_DIR=;LINECHECK_WINE_TEMPLATE=${LINECHECK_WINE_TEMPLATE}"
  SKIP_RETURN_CODE 77 TIMEOUT 900 COST 90 LABELS "wine;root;package;slow")
linecheck_add_gtest(wine_line_test
  SOURCES e2e/wine_line_test.cc
  LIBS linecheck_common linecheck_test_support
  ISOLATED
  FIXTURES wine_e2e
  COST 20
  LABELS wine root php slow)

# What the customer sees, drawn on a screen of the test's own (Xvfb).
linecheck_add_gtest(wine_screen_test
  SOURCES e2e/wine_screen_test.cc
  LIBS linecheck_common linecheck_test_support
  ISOLATED
  FIXTURES wine_e2e
  COST 60
  LABELS wine php slow)

# The relay with stand-ins, then with the real iperf, wget and the reference
# results server.
linecheck_add_gtest(relay_process_test
  SOURCES relay_process_test.cc
  LIBS linecheck_relay_core linecheck_test_support
  ISOLATED)
add_dependencies(relay_process_test Benchrelay relay_fake_iperf relay_fake_wget)
target_compile_definitions(relay_process_test PRIVATE
  DEFAULT_RESULTS_URL="${BENCHRELAY_RESULTS_URL}")

linecheck_add_gtest(relay_real_peers_test
  SOURCES relay_real_peers_test.cc
  LIBS linecheck_relay_core linecheck_test_support
  ISOLATED
  LABELS root php)
add_dependencies(relay_real_peers_test Benchrelay)

linecheck_add_gtest(relay_upload_server_test
  SOURCES relay_upload_server_test.cc
  LIBS linecheck_relay_core linecheck_test_support
  LABELS php)

# The test support's own rules.
linecheck_add_gtest(test_support_test
  SOURCES support/console_lines_test.cc support/screen_and_bundle_test.cc
  LIBS linecheck_test_support)

# The results service's rules and handlers (log parsing, queries,
# addresses, settings, paths, texts, routes, login, the answers of App)
# with Debian's PHPUnit, beside their units: no server, a second.
add_test(NAME results_service_phpunit_test
  COMMAND sh -c "command -v phpunit >/dev/null || { echo 'SKIPPED: phpunit is not installed (phpunit)'; exit 77; }; exec phpunit -c \"$1\"" sh
          ${PROJECT_SOURCE_DIR}/results_server/phpunit.xml)
set_tests_properties(results_service_phpunit_test PROPERTIES
  LABELS php SKIP_RETURN_CODE 77 TIMEOUT 120)
# Its database group (matching uploads with streams, the overview's and
# the purge's SQL) again on a PostgreSQL 15 cluster of the test's own.
add_test(NAME results_service_phpunit_postgresql_test
  COMMAND ${LINECHECK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/results_server/phpunit_postgresql_test.py)
set_tests_properties(results_service_phpunit_postgresql_test PROPERTIES
  LABELS "python;php" SKIP_RETURN_CODE 77 TIMEOUT 300)

# The results service on real nginx + PHP-FPM: with SQLite, and with a
# PostgreSQL 15 of the test's own; headless Chromium on its pages
# (screenshots into the build directory); 1,000 uploads from 50 clients with
# SQLite and PostgreSQL. Each reports 77 (skipped, with the reason) where
# nginx, PHP-FPM, PostgreSQL or Chromium is missing. The relay's own upload
# binds UDP 5001: as root each runs in a world of its own, otherwise under
# the lock.
if(LINECHECK_BUILD_UID STREQUAL "0")
  set(results_world bash ${PROJECT_SOURCE_DIR}/tests/support/isolated_world.sh)
  set(results_lock)
else()
  set(results_world)
  set(results_lock RESOURCE_LOCK ${LINECHECK_SHARED_LOCK})
endif()
foreach(database sqlite postgresql)
  add_test(NAME results_service_${database}_test
    COMMAND ${results_world} ${LINECHECK_PYTHON3}
            ${CMAKE_CURRENT_SOURCE_DIR}/results_server/upload_test.py)
  set_tests_properties(results_service_${database}_test PROPERTIES
    ENVIRONMENT "RESULTS_TEST_DATABASE=${database};BENCHRELAY=$<TARGET_FILE:Benchrelay>"
    SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS "python;php;slow" ${results_lock})
  # Its bounds: large exports under PHP-FPM's memory limit, a cut export,
  # the CSV as a spreadsheet reads it, the purge, a full disk (a small
  # tmpfs of its own world), sessions, the overview.
  add_test(NAME results_service_${database}_bounds_test
    COMMAND ${results_world} ${LINECHECK_PYTHON3}
            ${CMAKE_CURRENT_SOURCE_DIR}/results_server/bounds_test.py)
  set_tests_properties(results_service_${database}_bounds_test PROPERTIES
    ENVIRONMENT "RESULTS_TEST_DATABASE=${database}"
    SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS "python;php;slow")
  # Faults and tricks: a PostgreSQL restart during uploads, a flood of
  # large uploads, texts that are not UTF-8, the store bound under a flood,
  # paths read two ways, failed logins with a cookie, the refusals' log
  # lines, a move to PostgreSQL during uploads. Binds 127.0.0.2 and up.
  add_test(NAME results_service_${database}_faults_test
    COMMAND ${results_world} ${LINECHECK_PYTHON3}
            ${CMAKE_CURRENT_SOURCE_DIR}/results_server/faults_test.py)
  set_tests_properties(results_service_${database}_faults_test PROPERTIES
    ENVIRONMENT "RESULTS_TEST_DATABASE=${database}"
    SKIP_RETURN_CODE 77 TIMEOUT 600 COST 60 LABELS "python;php;slow")
  # The stream collector against stand-ins of the test servers (pages, a
  # 403, a server down, one that stalls, a malformed record) and the real
  # test server refusing it (403, 429, a reset), and the
  # verification on the pages, exports, unreported list and overview.
  # Binds 127.0.0.2 and up.
  add_test(NAME results_service_${database}_streams_test
    COMMAND ${results_world} ${LINECHECK_PYTHON3}
            ${CMAKE_CURRENT_SOURCE_DIR}/results_server/streams_test.py)
  set_tests_properties(results_service_${database}_streams_test PROPERTIES
    ENVIRONMENT "RESULTS_TEST_DATABASE=${database};LINECHECK_TEST_SERVER=$<TARGET_FILE:linecheck-test-server>"
    SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "python;php;slow")
endforeach()
# The longest first, so a parallel run does not end waiting on one of them.
set_tests_properties(results_service_postgresql_bounds_test PROPERTIES COST 130)
set_tests_properties(results_service_postgresql_test PROPERTIES COST 75)
set_tests_properties(results_service_sqlite_bounds_test PROPERTIES COST 70)
set_tests_properties(results_service_sqlite_test PROPERTIES COST 60)
add_test(NAME results_service_browser_test
  COMMAND ${results_world} ${LINECHECK_PYTHON3}
          ${CMAKE_CURRENT_SOURCE_DIR}/results_server/browser_test.py
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME results_service_load_test
  COMMAND ${results_world} ${LINECHECK_PYTHON3}
          ${CMAKE_CURRENT_SOURCE_DIR}/results_server/load_test.py)
set_tests_properties(results_service_browser_test results_service_load_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 600 COST 50 LABELS "python;php;slow")

# The operator's test server (test_server/) with real iperf or a recording
# stand-in: abuse from many loopback addresses, and two servers behind an
# nginx stream balancer with four customers in network namespaces, and the
# same joined to a results service whose collector verifies the customers'
# uploads (root only; 77: skipped, with the reason). They bind UDP 5001 and
# count the server's children: as root each runs in a world of its own.
foreach(test abuse scale_out verified_results)
  add_test(NAME test_server_${test}_test
    COMMAND ${results_world} ${LINECHECK_PYTHON3} -B
            ${CMAKE_CURRENT_SOURCE_DIR}/test_server/${test}_test.py)
  set_tests_properties(test_server_${test}_test PROPERTIES
    ENVIRONMENT "LINECHECK_TEST_SERVER=$<TARGET_FILE:linecheck-test-server>"
    SKIP_RETURN_CODE 77 TIMEOUT 300 ${results_lock})
endforeach()
# The deploy files: the example settings as the server reads them, the unit.
add_test(NAME test_server_deploy_test
  COMMAND ${LINECHECK_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/test_server/deploy_test.py)
set_tests_properties(test_server_deploy_test PROPERTIES
  ENVIRONMENT "LINECHECK_TEST_SERVER=$<TARGET_FILE:linecheck-test-server>"
  SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS python)
set_tests_properties(test_server_abuse_test PROPERTIES COST 60 LABELS "python;slow")
set_tests_properties(test_server_scale_out_test PROPERTIES COST 20 LABELS "python;root")
# Its customers run this build's Linecheck and Benchrelay.
set_tests_properties(test_server_verified_results_test PROPERTIES COST 20
  ENVIRONMENT "LINECHECK_TEST_SERVER=$<TARGET_FILE:linecheck-test-server>;LINECHECK=$<TARGET_FILE:Linecheck>;BENCHRELAY=$<TARGET_FILE:Benchrelay>"
  LABELS "python;root;php;slow")
# The install script as an operator runs it, in a world of its own that
# the test makes (private /etc/nginx, /etc/php, /var/lib, /opt, /run,
# /var/log and network; its own nginx, PHP-FPM and PostgreSQL). Root only:
# 77 (skipped, said so) otherwise.
add_test(NAME results_service_install_test
  COMMAND ${LINECHECK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/results_server/install_test.py)
set_tests_properties(results_service_install_test PROPERTIES
  LABELS "python;php;root;slow" SKIP_RETURN_CODE 77 TIMEOUT 600 COST 50)
# docs/operator.md's runnable blocks, in order, as an operator runs them, in
# a world of the test's own (root only: 77, skipped and said so, otherwise).
add_test(NAME operator_guide_test
  COMMAND ${LINECHECK_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/docs/operator_guide_test.py)
set_tests_properties(operator_guide_test PROPERTIES
  LABELS "python;php;root;slow" SKIP_RETURN_CODE 77 TIMEOUT 900 COST 40)
