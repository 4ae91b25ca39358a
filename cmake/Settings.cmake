# Build-time defaults of the programs' settings; linecheck.ini beside the
# program overrides them at run time.
set(LINECHECK_TEST_SERVER_URL "http://speedtest.kelm-fttx.example" CACHE STRING
    "Test server base URL: http:// and the host, no trailing slash")
set(LINECHECK_SHORT_TEST_CODE "q" CACHE STRING
    "Dialog answer (one letter) that selects a 10-second test")
set(LINECHECK_FOLLOWUP_SHA256 "" CACHE STRING
    "SHA-256 of the follow-up program (64 hex digits); empty: never run it")
set(LINECHECK_PROBE_TEXT "KELMP" CACHE STRING
    "Text of the handshake datagram: five upper-case ASCII letters")
set(BENCHRELAY_RESULTS_URL "http://results.kelm-fttx.example/raruzadizuvavavir.php" CACHE STRING
    "Results server URL the measurement log is posted to")
