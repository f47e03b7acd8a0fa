# Audio capture: the worker, the microphone capture with its WAV encoder, and the capture
# facility on the sound server.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_sources(qm_platform PRIVATE src/platform/linux/audio_capture_pulse.cpp)
target_link_libraries(qm_platform PUBLIC PkgConfig::PULSE)
target_sources(qm_audio PRIVATE src/audio/mic_capture.cpp src/audio/audio_worker.cpp)

qm_add_gtest(audio_unit_tests
  SOURCES tests/unit/audio_channel_test.cpp tests/unit/audio_capture_test.cpp
          tests/unit/audio_worker_test.cpp
  LIBS qm_audio)
