// Resource and control ids of the wizard program, shared by the .rc script and the code.
#pragma once

#define IDS_APP_TITLE 103
#define IDI_APP 107
#define IDS_WINDOW_CLASS 109
#define IDD_WIZARD 129
#define IDB_LOGO 130
#define IDB_CLOSE 131

#define IDC_LINK 1003
#define IDC_DOWNLOAD 1004
#define IDC_PROGRESS 1005
#define IDC_DESCRIPTION 1007
#define IDC_EXIT 1008
#define IDC_TITLE 1009
