"""What maple reads of the application: grove.host's normalize (provided for
oak) and ServiceClient (provided for larch; maple binds it and reads nothing
of it)."""


def provide(add):
    pass
