"""What katsura reads of the application: hostlib.ServiceBase (provided for
oak) and grove.host's make_service_config and ServiceClient (provided for
larch, whose service shape katsura shares)."""


def provide(add):
    pass
