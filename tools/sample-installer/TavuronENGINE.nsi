; Sample installer of the companion application, for trying the wizard end to end.
; Installs a small placeholder into the 64-bit program files folder and records it
; under HKLM\Software\Orv\TavuronENGINE "HomeDir", which is how the co-installer
; learns that the application is present.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !define VERSION "1.0.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "Orv_TavuronENGINE_Setup-${VERSION}.exe"
!endif

!define APP_NAME "Orv TavuronENGINE"
!define APP_KEY "Software\Orv\TavuronENGINE"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvTavuronENGINE"

Name "${APP_NAME}"
Caption "${APP_NAME} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orv\TavuronENGINE"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

; The wizard compares ProductName exactly and the binary file version with its minimum.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "CompanyName" "Orv"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Orv"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Both sections name the 64-bit registry view themselves: a view set in the
; uninstaller's un.onInit was seen not to reach its section.
Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "payload\readme.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${APP_KEY}" "HomeDir" "$INSTDIR"
  WriteRegStr HKLM "${APP_KEY}" "Version" "${VERSION}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orv"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  Delete "$INSTDIR\readme.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  DeleteRegValue HKLM "${APP_KEY}" "HomeDir"
  DeleteRegValue HKLM "${APP_KEY}" "Version"
  ; Leaves the key when other values remain (the co-installer's "Flags", for one).
  DeleteRegKey /ifempty HKLM "${APP_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Orv"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
