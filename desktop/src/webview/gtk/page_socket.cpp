#include "webview/gtk/page_socket.h"

#include <gtk/gtkx.h>

namespace shell::gtk {

GtkWidget* make_page_socket() {
  GtkWidget* socket = gtk_socket_new();
  // Kept when the page's process ends: the window goes on and gets a page again.
  g_signal_connect(socket, "plug-removed",
                   G_CALLBACK(+[](GtkSocket*, gpointer) -> gboolean { return TRUE; }), nullptr);
  gtk_widget_set_can_focus(socket, TRUE);
  return socket;
}

unsigned long page_socket_id(GtkWidget* socket) {
  return gtk_socket_get_id(GTK_SOCKET(socket));
}

}  // namespace shell::gtk
