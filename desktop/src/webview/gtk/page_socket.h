#pragma once

// Where another process's page is drawn in one of our windows (X11 embedding). Kept apart:
// the X11 headers' macros clash with our names.

#include <gtk/gtk.h>

namespace shell::gtk {

// A socket widget that stays when its page's process ends.
GtkWidget* make_page_socket();
// The X window a plug embeds into; the socket must be realized.
unsigned long page_socket_id(GtkWidget* socket);

}  // namespace shell::gtk
