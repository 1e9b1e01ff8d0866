# The wizard window in-process (resources linked in) and the real wizard program.
tavuron_add_test(shell_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WizardWindowTest.cpp $<TARGET_OBJECTS:wizard_resources>
  LIBS wizard_shell wizard_texts comctl32 gdi32 user32
  TIMEOUT 120)
