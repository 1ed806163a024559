#pragma once
// libxml2, used for HTML (a message's text) and XML (a provider's autoconfig file): its parser is
// started once per process, as libxml2 does not guard its own start-up against two threads.

namespace tessaline::text {

// Throws lazy::LoadError where libxml2 cannot be loaded.
void InitialiseLibxml2();

}  // namespace tessaline::text
