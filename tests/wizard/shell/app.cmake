# The wizard window in-process (resources linked in) and the real wizard program.
tavuron_add_test(shell_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WizardWindowTest.cpp $<TARGET_OBJECTS:wizard_resources>
  LIBS wizard_shell wizard_texts comctl32 gdi32 user32
  TIMEOUT 180)
# Its window carries the wizard's title, which the program tests count.
set_tests_properties(shell_window_tests PROPERTIES RESOURCE_LOCK wine_prefix_wizard)

# The check of the delay-loaded DLLs, over descriptors laid out in memory.
tavuron_add_test(shell_delay_load_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DelayLoadCheckTest.cpp
  LIBS wizard_shell
  TIMEOUT 60)

# The real program, watched and clicked from outside. Only one wizard may run in the
# prefix at a time, and the runs own the served manifest while they last.
if(TARGET TavuronAIApp AND TARGET test_update_server AND TARGET tavuron_test_setup)
  tavuron_add_test(shell_app_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WizardProgram.cpp
    LIBS test_update_server test_support wizard_texts wizard_installer tavuron_common comctl32 gdi32 user32
    FIXTURES update_server
    ARGS --gtest_filter=-WizardProgramGermanInterface.*
    TIMEOUT 600)
  # A DLL planted under system DLLs' names next to a copy of the wizard.
  add_library(planted_bcrypt SHARED ${CMAKE_CURRENT_LIST_DIR}/PlantedDll.cpp)
  set_target_properties(planted_bcrypt PROPERTIES OUTPUT_NAME bcrypt PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/planted"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/planted")
  target_compile_definitions(shell_app_tests PRIVATE
    TAVURON_WIZARD_EXE="$<TARGET_FILE:TavuronAIApp>"
    TAVURON_TEST_SETUP_EXE="$<TARGET_FILE:tavuron_test_setup>"
    TAVURON_PLANTED_DLL="$<TARGET_FILE:planted_bcrypt>")
  add_dependencies(shell_app_tests TavuronAIApp tavuron_test_setup planted_bcrypt)
  set_tests_properties(shell_app_tests PROPERTIES RESOURCE_LOCK "wine_prefix_wizard;update_manifest")

  # A test-only build of the wizard pinned to the test signing keys (the pinned one and its
  # backup) and to the test installers' product and lowest version, named like the real one
  # in a folder of its own. The road ships it too.
  tavuron_add_wizard_program(TavuronAIApp_pinned "${TAVURON_TEST_PIN_pinned};${TAVURON_TEST_PIN_backup}"
    "${TAVURON_TEST_INSTALLER_PRODUCT}" "${TAVURON_TEST_INSTALLER_MIN_VERSION}")
  set_target_properties(TavuronAIApp_pinned PROPERTIES OUTPUT_NAME TavuronAIApp
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/pinned")
  tavuron_version_resource(TavuronAIApp_pinned TavuronAIApp.exe VFT_APP "Orv TavuronAI installation wizard")
  target_compile_definitions(shell_app_tests PRIVATE TAVURON_PINNED_WIZARD_EXE="$<TARGET_FILE:TavuronAIApp_pinned>")
  add_dependencies(shell_app_tests TavuronAIApp_pinned)
  set_tests_properties(shell_app_tests PROPERTIES FIXTURES_REQUIRED "update_server;signed_installers")

  # The wizard while its log file is held open by another process without sharing.
  tavuron_add_test(shell_locked_log_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/LockedLogFileTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WizardProgram.cpp
    LIBS test_update_server wizard_texts tavuron_common user32
    FIXTURES update_server
    TIMEOUT 180)
  target_compile_definitions(shell_locked_log_tests PRIVATE TAVURON_WIZARD_EXE="$<TARGET_FILE:TavuronAIApp>")
  add_dependencies(shell_locked_log_tests TavuronAIApp)
  set_tests_properties(shell_locked_log_tests PROPERTIES RESOURCE_LOCK "wine_prefix_wizard;update_manifest")

  # The interface language comes from the Unix locale Wine starts with.
  tavuron_add_test(shell_app_tests_german_interface PROGRAM shell_app_tests
    ARGS --gtest_filter=WizardProgramGermanInterface.*
    ENV LC_ALL=de_DE.UTF-8
    TIMEOUT 300)
  set_tests_properties(shell_app_tests_german_interface PROPERTIES RESOURCE_LOCK wine_prefix_wizard)
endif()

