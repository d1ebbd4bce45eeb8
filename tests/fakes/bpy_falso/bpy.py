# Stand-in for Blender's Python API, as much as the design script and the tests' code use. Every
# operator call is written to $FAKE_BPY_REGISTRO (one JSON line each); an operator it does not know
# fails as Blender's do, and a wrong keyword fails as a Python call does. A .blend here is a JSON
# list of the scene's objects, so that opening a saved design brings its scene back.
import json
import os
import struct
import zlib

from mathutils import Matrix, Vector


def _registrar(op, **kw):
    p = os.environ.get("FAKE_BPY_REGISTRO")
    if p:
        with open(p, "a") as f:
            f.write(json.dumps({"op": op, "kw": kw}, default=str) + "\n")


class _Datos:
    def __init__(self, kind, name, **kw):
        self.kind, self.name = kind, name
        self.__dict__.update(kw)


class _Obj:
    def __init__(self, name, type_, data=None, size=2.0, location=(0, 0, 0)):
        self.name, self.type, self.data, self.size = name, type_, data, float(size)
        self.mode = "OBJECT"
        self.location = Vector(location)
        self.rotation_euler = (0.0, 0.0, 0.0)

    @property
    def matrix_world(self):
        return Matrix(self.location)

    @property
    def bound_box(self):
        h = self.size / 2
        return [(x, y, z) for x in (-h, h) for y in (-h, h) for z in (-h, h)]


class _Objetos(list):
    def link(self, o):
        self.append(o)


class _Escena:
    def __init__(self):
        self.objects = _Objetos()
        self.camera = None
        self.render = type("Render", (), {})()
        self.render.engine = "BLENDER_EEVEE"
        self.render.resolution_x, self.render.resolution_y, self.render.resolution_percentage = 1920, 1080, 50
        self.render.image_settings = type("Img", (), {"file_format": "JPEG"})()
        self.render.filepath = ""
        self.display = type("Display", (), {})()
        self.display.shading = type("Shading", (), {"light": "FLAT", "color_type": "SINGLE", "show_cavity": False})()
        self.collection = type("Coleccion", (), {})()
        self.collection.objects = self.objects


class _Contexto:
    def __init__(self):
        self.scene = _Escena()
        self.object = None


context = _Contexto()


def _inicial():
    abierto = os.environ.get("FAKE_BLEND_ABIERTO")
    sc = context.scene
    if abierto:
        with open(abierto) as f:
            for o in json.load(f)["objetos"]:
                sc.objects.append(_Obj(o["name"], o["type"], size=o["size"], location=o["location"]))
    else:  # the factory start-up scene
        sc.objects.append(_Obj("Cube", "MESH"))
        cam = _Obj("Camera", "CAMERA", _Datos("camera", "Camera", clip_end=100.0))
        sc.objects.append(cam)
        sc.camera = cam
        sc.objects.append(_Obj("Light", "LIGHT", _Datos("light", "Light", energy=1000)))
    for o in sc.objects:
        if o.type == "CAMERA" and sc.camera is None:
            sc.camera = o


_inicial()


class _Nuevos:
    def __init__(self, kind):
        self.kind = kind

    def new(self, name, data=None, type=None):
        if self.kind == "objects":
            return _Obj(name, "CAMERA" if data.kind == "camera" else "LIGHT", data)
        if self.kind == "cameras":
            return _Datos("camera", name, clip_end=100.0)
        return _Datos("light", name, type=type, energy=10.0)


class data:
    objects = _Nuevos("objects")
    cameras = _Nuevos("cameras")
    lights = _Nuevos("lights")


def _png(path, w, h):
    raw = b"".join(b"\x00" + bytes([200, 120, 40]) * w for _ in range(h))

    def chunk(t, d):
        c = t + d
        return struct.pack(">I", len(d)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def _escribir(path, ext, texto):
    if not path.endswith(ext):
        raise RuntimeError("ruta sin %s: %s" % (ext, path))
    with open(path, "w") as f:
        f.write(texto)


class _Mod:
    def __init__(self, nombre, ops):
        self._n, self._ops = nombre, ops

    def __getattr__(self, k):
        if k.startswith("_"):
            raise AttributeError(k)
        if k in self._ops:
            def op(*a, **kw):
                _registrar(self._n + "." + k, **kw)
                self._ops[k](*a, **kw)
                return {"FINISHED"}
            return op
        raise AttributeError('Calling operator "bpy.ops.%s.%s" error, could not be found' % (self._n, k))


class _SinVentana:
    # Operators of the 3D view exist, but without a window their poll fails, as in Blender -b.
    def __init__(self, nombre):
        self._n = nombre

    def __getattr__(self, k):
        if k.startswith("_"):
            raise AttributeError(k)

        def op(*a, **kw):
            raise RuntimeError("Operator bpy.ops.%s.%s.poll() failed, context is incorrect" % (self._n, k))
        return op


def _factory(use_empty=False):
    sc = context.scene
    sc.objects.clear()
    sc.camera = None
    context.object = None


def _guardar(filepath):
    objs = [{"name": o.name, "type": o.type, "size": o.size, "location": list(o.location)} for o in context.scene.objects]
    _escribir(filepath, ".blend", json.dumps({"objetos": objs}))


def _cubo(size=2.0, location=(0, 0, 0)):
    o = _Obj("Cube", "MESH", size=size, location=location)
    context.scene.objects.append(o)
    context.object = o


def _modo(mode="OBJECT"):
    if context.object is not None:
        context.object.mode = mode


def _editar(toggle=True):
    if context.object is None:
        raise RuntimeError("Operator bpy.ops.object.editmode_toggle.poll() failed, context is incorrect")
    context.object.mode = "EDIT"


def _render(write_still=False):
    sc = context.scene
    if sc.camera is None:
        raise RuntimeError("Error: No camera found in scene")
    if write_still:
        r = sc.render
        _png(r.filepath, r.resolution_x * r.resolution_percentage // 100, r.resolution_y * r.resolution_percentage // 100)


def _gltf(filepath, export_format="GLB"):
    if export_format != "GLB":
        raise RuntimeError("formato glTF no pedido: " + export_format)
    _escribir(filepath, ".glb", "glb falso")


class ops:
    wm = _Mod("wm", {
        "read_factory_settings": _factory,
        "save_as_mainfile": _guardar,
        "stl_export": lambda filepath: _escribir(filepath, ".stl", "solid falso"),
        "obj_export": lambda filepath: _escribir(filepath, ".obj", "# obj falso"),
        "ply_export": lambda filepath: _escribir(filepath, ".ply", "ply falso"),
    })
    export_scene = _Mod("export_scene", {
        "gltf": _gltf,
        "fbx": lambda filepath: _escribir(filepath, ".fbx", "fbx falso"),
    })
    export_mesh = _Mod("export_mesh", {})
    object = _Mod("object", {"mode_set": _modo, "editmode_toggle": _editar})
    mesh = _Mod("mesh", {"primitive_cube_add": _cubo})
    render = _Mod("render", {"render": _render})
    view3d = _SinVentana("view3d")
