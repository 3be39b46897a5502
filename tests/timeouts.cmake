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
  "CheckTest.ALinkToAnyOffsetIsCaughtOrFollowed=90"
  "CheckTest.EveryCutOfTheFileIsAFaultAndNothingWorse=90"
  "SharedDirRule.EveryNameSharingADirectoryLiesInASearchedBucket=90"
  "ToolBackupTest.ListAndCheckBesideChangesWithoutPauseFindTheDatabaseSound=120"
  "UtfSimd.AgreesAroundEveryPieceAtEveryOffset=120")
foreach(entry ${vimu_slow_tests})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${seconds})
endforeach()

# The power-cut runs (tests/integration/power_cut_test.cc) take up to a
# minute each under the sanitizers on a loaded machine (an add's staging
# adds steps to cut at). Those that find what is still to be
# mended are marked as expected to fail until it is: a prepare cut short
# leaves its temporary settings file in the user's directory until the
# next prepare of that user (NoStepCutLeavesAStray/Prepare).
set(vimu_power_cut_tests
  EveryStepCutLeavesTheAcknowledgedWholeAndTheStruckWholeOrUndone NoStepCutLeavesAStray)
set(vimu_power_cut_runs
  FirstStart FirstAdd Add Delete Prepare Restore RestoreWithDirectory RestoreWithDirectoryAgain Repair)
set(vimu_power_cut_known
  "NoStepCutLeavesAStray/Prepare")
foreach(test ${vimu_power_cut_tests})
  foreach(run ${vimu_power_cut_runs})
    set(name "Runs/PowerCutTest.${test}/${run}  # GetParam() = ${run}")
    set_tests_properties("${name}" PROPERTIES TIMEOUT 240)
    list(FIND vimu_power_cut_known "${test}/${run}" known)
    if(known GREATER -1)
      set_tests_properties("${name}" PROPERTIES WILL_FAIL TRUE)
    endif()
  endforeach()
endforeach()
