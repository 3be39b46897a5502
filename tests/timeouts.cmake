# Read by ctest after the tests are discovered: every test may take
# VIMU_TEST_TIMEOUT seconds (tests/CMakeLists.txt), these longer ones more.
# Each is about three times its run time under the sanitizers on a loaded
# machine, so that a test a fault makes hang fails within a minute or two.
# The request sweep makes some nine thousand round trips to the daemon, each
# a wake-up that a loaded machine delays: it slows most under load.
set(vimu_slow_tests
  "CrashTest.AcknowledgedAddsAndDeletesSurviveKillsAtRandomMoments=120"
  "LoadTest.ManyClientsGetTheirOwnResultsAndLeaveRegistryAndDatabaseSound=90"
  "LoadTest.MemoryAfterASecondRunIsWhatItWasAfterTheFirst=180"
  "CrashTest.InterruptedRelocationsAreRedoneWhole=60"
  "ModelStressTest.TheSystemAgreesWithItsModelAfterEveryStep=180"
  "SecurityTest.ArbitraryRequestBytesGetWholeRepliesOrNone=120"
  "CheckTest.ALinkToAnyOffsetIsCaughtOrFollowed=45"
  "CheckTest.EveryCutOfTheFileIsAFaultAndNothingWorse=45")
foreach(entry ${vimu_slow_tests})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${seconds})
endforeach()
