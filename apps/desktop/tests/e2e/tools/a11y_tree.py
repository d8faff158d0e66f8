#!/usr/bin/python3
"""What a screen reader learns of a running program, over AT-SPI.

    a11y_tree.py tree PID      every showing node below the program's windows,
                               one a line: depth, role, name, actions, states
    a11y_tree.py focused PID   the focused node: role and name
    a11y_tree.py press PID ROLE NAME
                               presses the first showing node with that role
                               and name (its "Press" action, else its first);
                               exits 1 when there is none
    a11y_tree.py text PID ROLE NAME
                               all a reader can learn of the first showing
                               node with that role and name through its text
                               and value: its character count, its text, the
                               text at the start by character, word and line,
                               its selections and its current value, one a
                               line; exits 1 when there is none
    a11y_tree.py listen [LOG]  listens as a screen reader does until it is
                               ended: registers for the object, window and
                               focus events, asks each event's source for its
                               name, role, states and parent, and prints one
                               line with the count of events seen so far
                               every half second; with LOG, writes each
                               event's type, source role and data there

The accessibility bus is found as any client finds it (the session bus's
org.a11y.Bus). Fields are separated by tabs.
"""
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The per-interface getters (get_text_iface and the like) still work.
warnings.simplefilter("ignore", DeprecationWarning)


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def states(node):
    s = node.get_state_set()
    out = []
    for name, state in (("focused", Atspi.StateType.FOCUSED),
                        ("focusable", Atspi.StateType.FOCUSABLE),
                        ("checked", Atspi.StateType.CHECKED),
                        ("selected", Atspi.StateType.SELECTED),
                        ("enabled", Atspi.StateType.ENABLED)):
        if s.contains(state):
            out.append(name)
    return out


def actions(node):
    action = node.get_action_iface()
    if action is None:
        return []
    return [action.get_action_name(i) for i in range(action.get_n_actions())]


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def walk(node, depth=0):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if depth > 0 and not showing(child):
            continue
        yield depth, child
        yield from walk(child, depth + 1)


def line(depth, node):
    name = (node.get_name() or "").replace("\t", " ").replace("\n", " ")
    return "\t".join([str(depth), node.get_role_name(), name, ",".join(actions(node)),
                      ",".join(states(node))])


def told(node):
    """What the node's text and value interfaces give away."""
    out = []
    interfaces = node.get_interfaces()
    text = node.get_text_iface() if "Text" in interfaces else None
    if text is not None:
        count = text.get_character_count()
        out.append("characters %d" % count)
        out.append("text " + (text.get_text(0, max(count, 64)) or ""))
        for name, boundary in (("char", Atspi.TextBoundaryType.CHAR),
                               ("word", Atspi.TextBoundaryType.WORD_START),
                               ("line", Atspi.TextBoundaryType.LINE_START)):
            piece = text.get_text_at_offset(0, boundary)
            out.append("at-%s %s" % (name, piece.content or ""))
        for i in range(text.get_n_selections()):
            r = text.get_selection(i)
            out.append("selection %d %d %s" % (r.start_offset, r.end_offset,
                                              text.get_text(r.start_offset, r.end_offset) or ""))
    value = node.get_value_iface() if "Value" in interfaces else None
    if value is not None:
        out.append("value %s" % value.get_current_value())
    return out


def listen(log_path):
    seen = [0]
    log = open(log_path, "w", encoding="utf-8") if log_path else None

    def on_event(event):
        seen[0] += 1
        try:
            source = event.source
            if log is not None:
                log.write("%s\t%s\t%s\n" % (event.type,
                                             source.get_role_name() if source else "",
                                             event.any_data))
                log.flush()
            if source is None:
                return
            source.get_name()
            source.get_role_name()
            source.get_state_set()
            parent = source.get_parent()
            if parent is not None:
                parent.get_name()
        except Exception:  # noqa: BLE001 - a source may be gone already
            pass

    def report():
        print("events %d" % seen[0], flush=True)
        return True

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:", "window:", "focus:"):
        listener.register(kind)
    GLib.timeout_add(500, report)
    report()
    Atspi.event_main()
    return 0


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "listen":
        return listen(argv[2] if len(argv) == 3 else None)
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app = application(int(argv[2]))
    if app is None:
        print("no application with that pid", file=sys.stderr)
        return 3
    if argv[1] == "tree":
        for depth, node in walk(app):
            print(line(depth, node))
        return 0
    if argv[1] == "focused":
        for depth, node in walk(app):
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                print(node.get_role_name() + "\t" + (node.get_name() or ""))
                return 0
        return 1
    if argv[1] == "text" and len(argv) == 5:
        for _, node in walk(app):
            if node.get_role_name() == argv[3] and (node.get_name() or "") == argv[4]:
                for entry in told(node):
                    print(entry.replace("\n", " "))
                return 0
        return 1
    if argv[1] == "press" and len(argv) == 5:
        for _, node in walk(app):
            if node.get_role_name() == argv[3] and (node.get_name() or "") == argv[4]:
                action = node.get_action_iface()
                names = actions(node)
                if action is None or not names:
                    return 1
                index = names.index("Press") if "Press" in names else 0
                return 0 if action.do_action(index) else 1
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
