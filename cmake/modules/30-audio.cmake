# Audio capture: the worker, the microphone capture with its WAV encoder, and the capture
# facility on the sound server.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_sources(qm_platform PRIVATE src/platform/linux/audio_capture_pulse.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::PULSE)
target_sources(qm_audio PRIVATE src/audio/mic_capture.cpp src/audio/audio_worker.cpp)

foreach(t audio_channel audio_capture audio_worker)
  qm_add_gtest(${t}_test SOURCES tests/unit/${t}_test.cpp LIBS qm_audio)
endforeach()

# The worker on the real sound server. One session per sink configuration; the sink's
# format, rate and channels are told to the test as well. Each run is named
# audio_capture_session_test.<session>.
add_executable(audio_capture_session_test tests/integration/audio_capture_session_test.cpp)
target_link_libraries(audio_capture_session_test PRIVATE qm_audio GTest::gtest qm_options)
foreach(spec "s16le;1;44100" "s16le;2;48000" "float32le;1;48000" "float32le;2;44100"
             "s32le;1;48000")
  list(GET spec 0 fmt)
  list(GET spec 1 ch)
  list(GET spec 2 rate)
  qm_add_headless_test(audio_capture_session_test.${fmt}_${ch}ch_${rate}
    COMMAND $<TARGET_FILE:audio_capture_session_test> --format ${fmt} --rate ${rate}
            --channels ${ch} --gtest_filter=AudioSession.*
    OPTIONS --no-x --no-keyring --pulse-format ${fmt} --pulse-rate ${rate} --pulse-channels ${ch}
    TIMEOUT 120)
endforeach()
qm_add_headless_test(audio_capture_session_test.source_removed
  COMMAND $<TARGET_FILE:audio_capture_session_test> --format s16le --rate 48000 --channels 2
          --gtest_filter=AudioSessionFaults.SourceRemoved*
  OPTIONS --no-x --no-keyring --pulse-format s16le --pulse-rate 48000 --pulse-channels 2
  TIMEOUT 60)
qm_add_headless_test(audio_capture_session_test.server_gone
  COMMAND $<TARGET_FILE:audio_capture_session_test> --gtest_filter=AudioSessionFaults.ServerGone*
  OPTIONS --no-x --no-keyring TIMEOUT 60)
qm_add_headless_test(audio_capture_session_test.no_source
  COMMAND $<TARGET_FILE:audio_capture_session_test> --gtest_filter=AudioSessionNoSource.*
  OPTIONS --no-x --no-keyring --no-source TIMEOUT 60)
qm_add_headless_test(audio_capture_session_test.no_server
  COMMAND $<TARGET_FILE:audio_capture_session_test> --gtest_filter=AudioSessionNoServer.*
  OPTIONS --no-x --no-keyring --no-pulse TIMEOUT 60)

qm_add_bench(bench_audio SOURCES bench/bench_audio.cpp LIBS qm_audio)
