; Part of the installer's main section (CPACK_NSIS_EXTRA_INSTALL_COMMANDS), after the files are in place.
;
; Binds Windows' own WinUSB driver to the STM32 system bootloader in USB DFU mode (0483:df11), so that
; dfu-util (through libusb) can open it. libwdi's wdi-simple writes the driver package (an INF for WinUSB
; and a catalog that it signs with a certificate made on this machine), installs that certificate as a
; trusted publisher, installs the driver and applies it to a board already plugged in. A failure leaves
; the serial modes working: the user is told and the installation goes on. The driver stays when the
; program is uninstalled (other STM32 tools use the same binding).
InitPluginsDir
DetailPrint "Installing the WinUSB driver for the STM32 USB DFU bootloader (0483:df11)..."
nsExec::ExecToLog '"$INSTDIR\tools\wdi-simple.exe" --name "STM32 BOOTLOADER" --manufacturer "STMicroelectronics" --vid 0x0483 --pid 0xDF11 --type 0 --dest "$PLUGINSDIR\stm32-dfu-driver" --progressbar=$HWNDPARENT'
Pop $0
StrCmp $0 "0" +2
  MessageBox MB_OK|MB_ICONEXCLAMATION "The USB DFU driver (WinUSB for 0483:df11) could not be installed (wdi-simple: $0).$\r$\nThe generic USB mode will not see the board; the other modes work.$\r$\nRun the installer again, or bind WinUSB to the STM32 BOOTLOADER device with Zadig." /SD IDOK
