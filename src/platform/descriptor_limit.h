#pragma once
// The number of descriptors this process may hold.

namespace platform {

// Raises the soft limit on open descriptors to the hard one, so that a flood
// of local connections meets the server's own connection cap long before the
// descriptor table is full. Does nothing where the limit cannot be read or
// raised: the process then keeps the limit it was given.
void RaiseDescriptorLimit();

}  // namespace platform
