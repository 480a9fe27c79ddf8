// Built into each test library with USB_MODEL_OWN_CHIP naming its driver's chip.
#include "Model.h"

namespace usbmodel {

simstate::UsbChip own_chip() { return simstate::UsbChip::USB_MODEL_OWN_CHIP; }

}  // namespace usbmodel
