"""What poplar reads of the application: grove.host.make_group(index=,
settings=) and grove.host.make_slot_object(**keywords) at import, and
grove.host.request_shutdown() (provided by spruce.py) when a pool is
released with shutdown=True."""


class Group:
    """A group object as make_group makes it: `taken` lists the slots given to
    it in order.  Groups with an even index have close(wait=, shutdown=),
    which records its keywords in `closed`."""

    def __init__(self, index, settings):
        self.index = index
        self.settings = settings
        self.taken = []

    def take(self, slot):
        self.taken.append(slot)


class ClosingGroup(Group):
    def __init__(self, index, settings):
        super().__init__(index, settings)
        self.closed = []

    def close(self, **keywords):
        self.closed.append(keywords)


def group_factory():
    """make_group: the groups made so far are in `made`."""
    def make_group(*, index, settings):
        group = (ClosingGroup if index % 2 == 0 else Group)(index, settings)
        make_group.made.append(group)
        return group

    make_group.made = []
    return make_group


class SlotObject:
    """An object made for a slot: weak-referenceable, with a __dict__ that
    holds the keywords it was made with."""

    def __init__(self, **keywords):
        vars(self).update(keywords)


def provide(add):
    add("grove.host", make_group=group_factory(), make_slot_object=SlotObject)
