// Shared by the two serial ports of the library.
#pragma once

#include <cstddef>

#include "nk_typedef.h"

// The modem-line ioctl through the seam of nkSerial_setModemIoctl.
int nkSerial_modemIoctl(int fd, unsigned long request, int* bits);

// Binary Modbus frame into out (dataLen + 4 bytes): address, function, data,
// CRC-16/MODBUS low byte first.
void nkSerial_rtuFrame(u8 address, u8 function, const u8* data, size_t dataLen, u8* out);
// The frame as Modbus ASCII text into out (2 * frameLen + 4 bytes): ":", two
// upper-case digits per byte, "\r\n" and a NUL. Returns the text's length.
size_t nkSerial_asciiFrameText(const u8* frame, size_t frameLen, char* out);
