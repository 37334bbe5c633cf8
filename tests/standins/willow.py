"""What willow reads of the application: grove.host.Client, imported and
not read (ThrottledSender is given its client object).  rowan's file
provides it."""


def provide(add):
    pass
