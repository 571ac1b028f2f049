// The STM32F405 in its DFU bootloader as dfu-util lists it: what the DFU tests name their board by.
#pragma once

#include "flasher_core/dfu_flash.h"

namespace dfu_test {

inline flasher_core::dfu_flash::DfuDeviceCandidate f405_board()
{
    flasher_core::dfu_flash::DfuDeviceCandidate d;
    d.vid = 0x0483;
    d.pid = 0xdf11;
    d.name = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    d.serial = "3276386D3235";
    d.path = "1-1";
    return d;
}

} // namespace dfu_test
