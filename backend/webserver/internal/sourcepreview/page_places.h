// Web page previews and the machine: a page's browser keeps about a core busy while it starts,
// and a moving page keeps most of one busy while it runs. Pages beyond what the cores hold would
// share them until the new ones ran out of time, so there are places for as many pages as cores.
#pragma once

#include <cstddef>
#include <string_view>

namespace trevanik::webserver::sourcepreview {

// Whether the companion shows `sourceURI` as a web page (an address beginning with "http://" or
// "https://", in any case).
bool isWebPage(std::string_view sourceURI);

// Web page previews that may run at once: one for every core this process may run on.
std::size_t defaultPagePlaces();

}  // namespace trevanik::webserver::sourcepreview
