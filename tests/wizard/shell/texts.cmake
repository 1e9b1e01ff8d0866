set(_texts_src ${CMAKE_CURRENT_LIST_DIR})

tavuron_add_test(localized_texts_tests
  SOURCES ${_texts_src}/LocalizedTextsTest.cpp
  LIBS wizard_texts)
target_compile_options(localized_texts_tests PRIVATE -finput-charset=UTF-8)

# The choice made at static initialisation, seen through Wine's real interface
# language: LC_ALL decides what GetUserDefaultUILanguage returns there. One language is
# enough here; the mapping of every interface language is localized_texts_tests' table.
tavuron_add_test(localized_texts_ui_language_tests
  SOURCES ${_texts_src}/LocalizedTextsUiLanguageTest.cpp
  LIBS wizard_texts
  ENV LC_ALL=de_DE.UTF-8 TAVURON_EXPECTED_UI_LANGUAGE=0x0407 TAVURON_EXPECTED_LANGUAGE=de)
