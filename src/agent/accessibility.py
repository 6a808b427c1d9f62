# Lists, fills and presses the controls of the active window over the accessibility bus.
