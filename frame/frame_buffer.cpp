#include "frame/frame_buffer.h"

uint16_t FrameBuffer[kFrameHeight][kFrameWidth];
