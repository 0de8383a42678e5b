#pragma once
// Manual switches of the first iPhone or iPad into and out of its
// screen-capture USB configuration.
namespace app {

void cmdActivate();
void cmdDeactivate();

}  // namespace app
