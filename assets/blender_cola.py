except Exception:
    traceback.print_exc()
    print("VT_ERROR_EN_TU_CODIGO")
sys.stdout.flush()

VT_TIPOS = {"MESH", "CURVE", "SURFACE", "META", "FONT", "GPENCIL", "GREASEPENCIL", "VOLUME", "POINTCLOUD", "CURVES"}
os.makedirs(VT_OUT, exist_ok=True)
vt_base = os.path.join(VT_OUT, VT_NOMBRE)
vt_obj = [o for o in bpy.context.scene.objects if o.type in VT_TIPOS]
print("VT: objetos=%d" % len(vt_obj))

try:
    bpy.ops.wm.save_as_mainfile(filepath=vt_base + ".blend")
    print("VT_GUARDADO " + vt_base + ".blend")
except Exception as e:
    print("VT: no se pudo guardar .blend: %s" % e)


def vt_op(nuevo, viejo, **kw):
    # Blender 4 moved the exporters to wm; older ones keep them in export_mesh/export_scene.
    try:
        nuevo(**kw)
    except AttributeError:
        if viejo is None:
            raise
        viejo(**kw)


for vt_f in VT_EXPORT:
    vt_f = vt_f.strip().lower()
    try:
        if bpy.context.object is not None and getattr(bpy.context.object, "mode", "OBJECT") != "OBJECT":
            bpy.ops.object.mode_set(mode="OBJECT")
    except Exception:
        pass
    try:
        if vt_f == "stl":
            vt_p = vt_base + ".stl"
            vt_op(lambda **k: bpy.ops.wm.stl_export(**k), lambda **k: bpy.ops.export_mesh.stl(**k), filepath=vt_p)
        elif vt_f == "obj":
            vt_p = vt_base + ".obj"
            vt_op(lambda **k: bpy.ops.wm.obj_export(**k), lambda **k: bpy.ops.export_scene.obj(**k), filepath=vt_p)
        elif vt_f in ("glb", "gltf"):
            vt_p = vt_base + ".glb"
            bpy.ops.export_scene.gltf(filepath=vt_p, export_format="GLB")
        elif vt_f == "fbx":
            vt_p = vt_base + ".fbx"
            bpy.ops.export_scene.fbx(filepath=vt_p)
        elif vt_f == "ply":
            vt_p = vt_base + ".ply"
            vt_op(lambda **k: bpy.ops.wm.ply_export(**k), lambda **k: bpy.ops.export_mesh.ply(**k), filepath=vt_p)
        else:
            print("VT: formato no soportado " + vt_f)
            continue
        print("VT_EXPORTADO " + vt_p)
    except Exception as e:
        print("VT: fallo exportar %s: %s" % (vt_f, e))

# The camera and the light come after the save: they are never part of the design.
if VT_PREVIEW and vt_obj:
    vt_sc = bpy.context.scene
    vt_motor = vt_sc.render.engine
    try:
        vt_min = [1e30, 1e30, 1e30]
        vt_max = [-1e30, -1e30, -1e30]
        for o in vt_obj:
            for c in o.bound_box:
                w = o.matrix_world @ Vector(c)
                for i in range(3):
                    vt_min[i] = min(vt_min[i], w[i])
                    vt_max[i] = max(vt_max[i], w[i])
        vt_min, vt_max = Vector(vt_min), Vector(vt_max)
        vt_centro = (vt_min + vt_max) / 2
        vt_tam = max((vt_max - vt_min).length, 0.01)
        vt_camaras = [o for o in vt_sc.objects if o.type == "CAMERA"]
        if not vt_camaras:
            d = 1.6 * vt_tam
            vt_cd = bpy.data.cameras.new("VT_Cam")
            vt_cam = bpy.data.objects.new("VT_Cam", vt_cd)
            vt_sc.collection.objects.link(vt_cam)
            vt_cam.location = vt_centro + Vector((0.8 * d, -d, 0.6 * d))
            vt_cam.rotation_euler = (vt_centro - vt_cam.location).to_track_quat("-Z", "Y").to_euler()
            vt_cd.clip_end = max(1000.0, 10 * d)
            vt_sc.camera = vt_cam
        elif vt_sc.camera is None:
            vt_sc.camera = vt_camaras[0]
        if not any(o.type == "LIGHT" for o in vt_sc.objects):
            vt_ld = bpy.data.lights.new("VT_Sol", type="SUN")
            vt_ld.energy = 3
            vt_sol = bpy.data.objects.new("VT_Sol", vt_ld)
            vt_sc.collection.objects.link(vt_sol)
            vt_sol.rotation_euler = (math.radians(50), 0.0, math.radians(30))
        vt_sc.render.engine = "BLENDER_WORKBENCH"
        for vt_k, vt_v in (("light", "STUDIO"), ("color_type", "MATERIAL"), ("show_cavity", True)):
            try:
                setattr(vt_sc.display.shading, vt_k, vt_v)
            except Exception:
                pass
        vt_r = vt_sc.render
        vt_r.resolution_x, vt_r.resolution_y, vt_r.resolution_percentage = 1024, 768, 100
        vt_r.image_settings.file_format = "PNG"
        vt_r.filepath = vt_base + "_vista.png"
        bpy.ops.render.render(write_still=True)
        print("VT_VISTA " + vt_base + "_vista.png")
    except Exception as e:
        print("VT: fallo vista previa: %s" % e)
    finally:
        vt_sc.render.engine = vt_motor
print("VT: fin")
sys.stdout.flush()
