// Support layer: filled in by the class shell and module start-up code.
