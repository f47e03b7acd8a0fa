# End-to-end cases: the built program driven as its user drives it, each in a fresh session.
set(QM_E2E_CASES
  test_roads.SignIn.test_browser_sign_in_and_link_from_second_launch
  test_roads.SignIn.test_sign_in_error_link_shows_error
  test_roads.SignIn.test_token_link_without_sign_in_is_refused
  test_roads.SignIn.test_sign_in_link_without_keyring_shows_the_cause
  test_roads.SignIn.test_sign_in_link_with_a_locked_keyring_shows_the_cause
  test_roads.SettingsAndRestart.test_saved_hotkey_takes_effect_after_restart
  test_roads.LongPrompt.test_pasted_long_prompt_is_saved_whole
  test_roads.HotkeyTaken.test_record_hotkey_held_elsewhere_is_told_in_window_and_tray
  test_roads.WindowAndTray.test_minimise_hides_activate_and_hotkey_show_quit_ends
  test_roads.WindowAndTray.test_hangup_leaves_a_nohup_copy_running_and_otherwise_ends_it_as_quit_does
  test_update.Update.test_installed_update_takes_hotkeys_tray_and_window
  test_update.Update.test_launches_during_the_restart_reach_one_copy
  test_update.Update.test_new_version_dying_in_start_up_is_put_back
  test_dictation.Dictation.test_hotkey_dictation_lands_on_clipboard_and_in_focused_field
  test_dictation.Dictation.test_page_button_with_no_time_left_cancels_and_uploads_nothing
  test_dictation.Dictation.test_refused_transcription_shows_api_error
  test_dictation.Dictation.test_trickling_service_ends_the_dictation_within_two_minutes
  test_dictation.Dictation.test_long_dictation_over_a_slow_uplink_is_transcribed
  test_dictation.Dictation.test_with_proxy_settings_the_loopback_service_is_reached_directly)
# Session options of the cases that need a desktop of another kind (QM_E2E_OPTIONS_<name>), and
# the time of one that runs longer than 240 s (QM_E2E_TIMEOUT_<name>). Each is named
# e2e.<file>.<name>: `ctest -R test_roads` runs the cases of test_roads.py.
set(QM_E2E_OPTIONS_sign_in_link_without_keyring_shows_the_cause --no-keyring)
set(QM_E2E_OPTIONS_sign_in_link_with_a_locked_keyring_shows_the_cause --locked-keyring)
foreach(case ${QM_E2E_CASES})
  string(REPLACE "." ";" parts ${case})
  list(GET parts 0 file)
  list(GET parts 2 method)
  string(REGEX REPLACE "^test_" "" short ${method})
  if(NOT DEFINED QM_E2E_TIMEOUT_${short})
    set(QM_E2E_TIMEOUT_${short} 240)
  endif()
  qm_add_headless_test(e2e.${file}.${short}
    COMMAND /usr/bin/python3 -m unittest -v ${case}
    OPTIONS ${QM_E2E_OPTIONS_${short}}
    TIMEOUT ${QM_E2E_TIMEOUT_${short}})
  set_tests_properties(e2e.${file}.${short} PROPERTIES
    LABELS e2e
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e
    ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR};QM_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts")
endforeach()
