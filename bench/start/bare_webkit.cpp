// A bare WebKitGTK window: the app's start is judged beside this one loading
// a local page of the same size, in the same 1440×900 window.
//
//   kiv-bench-bare-webkit <page.html>
//
// Ends when its window is closed or on SIGTERM.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiv-bench-bare-webkit <page.html>\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "kiv-bench-bare-webkit");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GFile* page = g_file_new_for_commandline_arg(argv[1]);
    gchar* uri = g_file_get_uri(page);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    g_object_unref(page);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
